# What a Windows contributor runs before a release (docs/windows.md, "Checking a release on
# Windows"): installs the MSVC build under Program Files, installs and starts the service, checks
# it through the pipe as a standard user, stops and uninstalls it, and prints each step's result.
# Run it from an elevated PowerShell in the source tree, after `cmake --build --preset msvc`.
#Requires -RunAsAdministrator
param(
  # A standard (non-administrator) account of this machine, e.g. "$env:COMPUTERNAME\tester".
  [Parameter(Mandatory = $true)][string]$StandardUser,
  [string]$Build = "build/msvc",
  [string]$Prefix = "$env:ProgramFiles\biometrics"
)
$ErrorActionPreference = "Stop"
$biometrics = Join-Path $Prefix "bin\biometrics.exe"
$pipe = "\\.\pipe\biometrics"
$results = New-Object System.Collections.Generic.List[object]

# Runs one step, prints what it printed and its exit code, and keeps the result.
function Step([string]$Name, [scriptblock]$Action, [int[]]$Expected = @(0)) {
  Write-Host "== $Name"
  $output = ""
  $code = 0
  try {
    $output = (& $Action 2>&1 | Out-String)
    $code = $LASTEXITCODE
  } catch {
    $output = $_.Exception.Message
    $code = -1
  }
  Write-Host $output.TrimEnd()
  $ok = $Expected -contains $code
  Write-Host ("   exit {0}: {1}" -f $code, $(if ($ok) { "ok" } else { "FAILED" }))
  $results.Add([pscustomobject]@{ Step = $Name; Exit = $code; Result = $(if ($ok) { "ok" } else { "FAILED" }) })
}

# Runs biometrics.exe as the standard user, with an interactive logon in this session, and gives
# back its output and exit code. The output goes through a file that user may write.
$credential = Get-Credential -UserName $StandardUser -Message "The standard user's password"
$exchange = Join-Path $env:PUBLIC "biometrics-check"
New-Item -ItemType Directory -Force -Path $exchange | Out-Null
function AsStandardUser([string]$Arguments) {
  $out = Join-Path $exchange "out.txt"
  Remove-Item -Force -ErrorAction SilentlyContinue $out
  $process = Start-Process -FilePath "$env:SystemRoot\System32\cmd.exe" `
    -ArgumentList "/c `"`"$biometrics`" $Arguments > `"$out`" 2>&1`"" `
    -Credential $credential -WorkingDirectory $exchange -LoadUserProfile -Wait -PassThru `
    -WindowStyle Hidden
  if (Test-Path $out) { Get-Content $out | Write-Output }
  $global:LASTEXITCODE = $process.ExitCode
}

Step "install the build under $Prefix" { cmake --install $Build --prefix $Prefix }
Step "service install" { & $biometrics service install }
Step "service start" { & $biometrics service start }
Step "service status" { & $biometrics service status }
Step "--connect units as $StandardUser" { AsStandardUser "--connect $pipe units" }
# doctor exits 0 when ready and 8 when a check failed on this machine (no reader, say).
Step "--connect doctor as $StandardUser" { AsStandardUser "--connect $pipe doctor" } @(0, 8)
Step "service stop" { & $biometrics service stop }
Step "service status after the stop" { & $biometrics service status }
Step "service uninstall" { & $biometrics service uninstall }
# Not installed any more: status says so and exits 1.
Step "service status after uninstall" { & $biometrics service status } @(1)
Remove-Item -Recurse -Force -ErrorAction SilentlyContinue $exchange

$results | Format-Table -AutoSize
if ($results | Where-Object { $_.Result -ne "ok" }) {
  Write-Host "FAIL"
  exit 1
}
Write-Host "PASS"
