#!/usr/bin/python3
"""A private fingerprint stack for tests: a system bus of its own (dbus-daemon), python3-dbusmock's
polkitd and logind templates, and the real fprintd over libfprint's virtual sensors.

Usage: fprintd-stack.py DIRECTORY [--sensors 0|1|2]

DIRECTORY must exist and be empty; everything the stack writes goes there, and the launcher removes
it when it ends (unless BIOMETRICS_FPRINTD_STACK_KEEP is set, for a look at the daemons' logs). When the stack is up,
one line goes to standard output: `ready {json}` with the bus address, fprintd's pid and each
sensor's socket and device object path. Then it takes commands on standard input, one a line, and
answers each with one line: `ok [json]` or `error TEXT`.

  polkit ACTION...         the actions polkit grants from now on (none: every action refused)
  polkit-hold on|off       polkit holds every check it is asked from now on (or answers again)
  polkit-held              waits until polkit holds a check
  polkit-answer            polkit answers the checks it holds
  console none|USER        who sits at seat0 (an account name; its session is made on first use)
  enroll SENSOR USER FINGER PRINT
                           enrolls FINGER (fprintd's name) of USER through fprintd, the sensor
                           reading PRINT at every stage
  claim SENSOR USER        another program claims the sensor's device for USER, and holds it
  release SENSOR           ... until this
  sensor SENSOR COMMAND... sends a command (SCAN id, RETRY code, ERROR code, SLEEP ms, ...) to a
                           sensor, waiting until the sensor is open to take it
  stop-fprintd | kill-fprintd | start-fprintd
  quit

fprintd gets FP_VIRTUAL_DEVICE (the plain sensor, sensor 0) and FP_VIRTUAL_DEVICE_STORAGE (the one
with storage and identification, sensor 1), the two variables of libfprint 1.94's virtual drivers
that make devices (FP_VIRTUAL_IMAGE, the image sensor, is not used), FP_DRIVERS_WHITELIST naming only
them, and STATE_DIRECTORY, where it keeps the enrollments. The users are accounts every Debian
system has (the tests run as root and use root and nobody); nothing in /etc is changed.

Everything it started ends when standard input closes (its parent died), on SIGTERM, SIGINT or
SIGHUP, and, through PR_SET_PDEATHSIG, when the launcher itself dies. It never reaches the
machine's own buses: they are replaced in its environment before anything connects.
"""

import ctypes
import json
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

PYTHON = '/usr/bin/python3'
FPRINTD = '/usr/libexec/fprintd'
FPRINT = 'net.reactivated.Fprint'
DEVICE_IFACE = 'net.reactivated.Fprint.Device'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
LOGIN1 = 'org.freedesktop.login1'
SEAT_PATH = '/org/freedesktop/login1/seat/seat0'
PR_SET_PDEATHSIG = 1
START_SECONDS = 20.0
CALL_SECONDS = 10.0

# fprintd's verify and enroll permissions, and the one a root caller needs to act for another user.
ALL_ACTIONS = ['net.reactivated.fprint.device.verify', 'net.reactivated.fprint.device.enroll',
               'net.reactivated.fprint.device.setusername']

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
'''


class StackError(Exception):
    pass


def die_with_parent():
    """Runs in each child between fork and exec: the kernel kills it when the launcher dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() == 1:  # the launcher died before prctl took effect
        os._exit(1)


class Stack:
    def __init__(self, directory, sensors):
        self.directory = directory
        self.sensor_count = sensors
        self.children = {}
        self.bus_socket = os.path.join(directory, 'system_bus_socket')
        self.address = 'unix:path=' + self.bus_socket
        self.sensors = [os.path.join(directory, name)
                        for name in ('sensor-0', 'sensor-1')[:sensors]]
        self.allowed = list(ALL_ACTIONS)
        self.sessions = {}
        self.claims = {}  # sensor -> the connection of "another program" that claimed it
        self.bus = None
        self.fprintd_log = None

    # --- processes ---------------------------------------------------------------------------

    def environment(self, extra=None):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(('DBUS_', 'FP_', 'STATE_DIRECTORY'))}
        env['DBUS_SYSTEM_BUS_ADDRESS'] = self.address
        env['DBUS_SESSION_BUS_ADDRESS'] = self.address
        env.update(extra or {})
        return env

    def spawn(self, name, argv, env, stdout=None):
        log = open(os.path.join(self.directory, name + '.log'), 'ab')
        try:
            child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=stdout if stdout is not None else log, stderr=log,
                                     preexec_fn=die_with_parent, close_fds=True)
        finally:
            log.close()
        self.children[name] = child
        return child

    def end(self, name, sig=signal.SIGTERM):
        child = self.children.pop(name, None)
        if child is None or child.poll() is not None:
            return
        child.send_signal(sig)
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()

    def end_all(self):
        for name in reversed(list(self.children)):
            self.end(name)

    def check_alive(self, what):
        for name, child in self.children.items():
            if child.poll() is not None:
                raise StackError(f'{name} exited with status {child.returncode} while {what} '
                                 f'(see {os.path.join(self.directory, name + ".log")})')

    # --- the bus -----------------------------------------------------------------------------

    def start_bus(self):
        with open(os.path.join(self.directory, 'bus.conf'), 'w', encoding='utf-8') as config:
            config.write(BUS_CONFIG.format(socket=self.bus_socket))
        daemon = self.spawn('dbus-daemon', ['dbus-daemon', '--config-file=' +
                                            os.path.join(self.directory, 'bus.conf'),
                                            '--nofork', '--nopidfile', '--print-address=1'],
                            self.environment(), stdout=subprocess.PIPE)
        # The daemon prints its address once it listens.
        ready, _, _ = select.select([daemon.stdout], [], [], START_SECONDS)
        line = daemon.stdout.readline() if ready else b''
        if not line.startswith(b'unix:'):
            self.check_alive('starting')
            raise StackError('dbus-daemon printed no address within '
                             f'{START_SECONDS:.0f} s')
        daemon.stdout.close()

        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = self.address
        os.environ['DBUS_SESSION_BUS_ADDRESS'] = self.address
        import dbus  # only now, so that nothing in it ever sees the machine's own bus
        import dbus.mainloop.glib
        from gi.repository import GLib
        self.dbus = dbus
        self.glib = GLib
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(self.address)

    def run_until(self, done, seconds, what):
        """Runs the main loop until done() holds; fails after `seconds` or when a child dies."""
        context = self.glib.MainContext.default()
        deadline = time.monotonic() + seconds
        # A short timer wakes the loop so that a dead child or the deadline is noticed.
        timer = self.glib.timeout_add(20, lambda: True)
        try:
            while not done():
                if STOPPING[0]:
                    raise StackError(f'asked to stop while {what}')
                self.check_alive(what)
                if time.monotonic() > deadline:
                    raise StackError(f'timed out after {seconds:.0f} s {what}')
                context.iteration(True)
        finally:
            self.glib.source_remove(timer)

    def wait_for_name(self, name, seconds=START_SECONDS):
        owned = [False]

        def changed(_name, _old, new):
            owned[0] = bool(new)

        match = self.bus.add_signal_receiver(changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                             'org.freedesktop.DBus', '/org/freedesktop/DBus',
                                             arg0=name)
        try:
            owned[0] = owned[0] or bool(self.bus.name_has_owner(name))
            self.run_until(lambda: owned[0], seconds, f'waiting for {name} on the bus')
        finally:
            match.remove()

    def call(self, service, path, iface, method, *args, signature=None):
        proxy = self.bus.get_object(service, path, introspect=False)
        return proxy.get_dbus_method(method, iface)(*args, signature=signature,
                                                    timeout=CALL_SECONDS)

    # --- polkit and logind -------------------------------------------------------------------

    def start_mocks(self):
        for template, name in (('polkitd', 'org.freedesktop.PolicyKit1'), ('logind', LOGIN1)):
            self.spawn(template, [PYTHON, '-m', 'dbusmock', '--system', '--template', template],
                       self.environment())
            self.wait_for_name(name)
        self.call(LOGIN1, '/org/freedesktop/login1', MOCK_IFACE, 'AddSeat', 'seat0')
        self.set_polkit(self.allowed)

    def set_polkit(self, actions):
        self.call('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority',
                  MOCK_IFACE, 'SetAllowed', self.dbus.Array(actions, signature='s'))

    def polkit_mock(self, method, *args):
        return self.call('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority',
                         MOCK_IFACE, method, *args)

    def wait_for_held_check(self, seconds=CALL_SECONDS):
        deadline = time.monotonic() + seconds
        while not self.polkit_mock('HaveHangingCalls'):
            self.check_alive('waiting for a polkit check')
            if time.monotonic() > deadline:
                raise StackError(f'no one asked polkit within {seconds:.0f} s')
            select.select([], [], [], 0.01)

    def set_console(self, user):
        dbus = self.dbus
        properties = 'org.freedesktop.DBus.Properties'
        if user != 'none' and user not in self.sessions:
            try:
                account = pwd.getpwnam(user)
            except KeyError:
                raise StackError(f'no account named {user} on this machine') from None
            session_id = f'c{len(self.sessions) + 1}'
            path = self.call(LOGIN1, '/org/freedesktop/login1', MOCK_IFACE, 'AddSession',
                             session_id, 'seat0', dbus.UInt32(account.pw_uid), user, False)
            self.sessions[user] = (session_id, str(path))
        for name, (session_id, path) in self.sessions.items():
            self.call(LOGIN1, path, properties, 'Set', 'org.freedesktop.login1.Session', 'Active',
                      dbus.Boolean(name == user, variant_level=1))
        active = self.sessions.get(user, ('', '/'))
        self.call(LOGIN1, SEAT_PATH, properties, 'Set', 'org.freedesktop.login1.Seat',
                  'ActiveSession',
                  dbus.Struct((active[0], dbus.ObjectPath(active[1])), signature='so',
                              variant_level=1))

    # --- fprintd and its sensors --------------------------------------------------------------

    def start_fprintd(self):
        if 'fprintd' in self.children:
            raise StackError('fprintd is already running')
        extra = {
            'STATE_DIRECTORY': os.path.join(self.directory, 'state'),
            # Only the virtual drivers: never a reader of the machine's own.
            'FP_DRIVERS_WHITELIST': 'virtual_device:virtual_device_storage',
            'G_MESSAGES_DEBUG': 'all',
        }
        os.makedirs(extra['STATE_DIRECTORY'], exist_ok=True)
        for variable, path in zip(('FP_VIRTUAL_DEVICE', 'FP_VIRTUAL_DEVICE_STORAGE'),
                                  self.sensors):
            extra[variable] = path
        self.spawn('fprintd', [FPRINTD, '-t'], self.environment(extra))
        self.wait_for_name(FPRINT)
        return self.describe()

    def stop_fprintd(self, sig):
        if 'fprintd' not in self.children:
            raise StackError('fprintd is not running')
        for connection in self.claims.values():  # fprintd's end ends them
            connection.close()
        self.claims.clear()
        gone = [False]

        def changed(_name, _old, new):
            gone[0] = not new

        match = self.bus.add_signal_receiver(changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                             'org.freedesktop.DBus', '/org/freedesktop/DBus',
                                             arg0=FPRINT)
        try:
            self.end('fprintd', sig)
            gone[0] = gone[0] or not self.bus.name_has_owner(FPRINT)
            self.run_until(lambda: gone[0], CALL_SECONDS, 'waiting for fprintd to leave the bus')
        finally:
            match.remove()

    def device_paths(self):
        """The device object path of each sensor, in the order of self.sensors."""
        paths = [None] * len(self.sensors)
        devices = self.call(FPRINT, '/net/reactivated/Fprint/Manager',
                            'net.reactivated.Fprint.Manager', 'GetDevices')
        for path in devices:
            name = str(self.call(FPRINT, path, 'org.freedesktop.DBus.Properties', 'Get',
                                 DEVICE_IFACE, 'name'))
            index = 1 if 'storage' in name.lower() else 0
            if index < len(paths):
                paths[index] = str(path)
        return paths

    def describe(self):
        pid = self.children['fprintd'].pid if 'fprintd' in self.children else 0
        paths = self.device_paths() if pid else [None] * len(self.sensors)
        return {'bus': self.address, 'fprintd_pid': pid, 'directory': self.directory,
                'sensors': [{'socket': socket_path, 'device': path}
                            for socket_path, path in zip(self.sensors, paths)]}

    def sensor_command(self, index, command, seconds=CALL_SECONDS):
        """Sends one command on a connection of its own and waits until the sensor has read it.
        The sensor reads one command a connection, drops a connection it is still reading when
        the next one comes, and closes each one it has read: that close is the receipt. It
        listens only while fprintd has it open, so this also waits for it to be opened."""
        path = self.sensor_path(index)
        deadline = time.monotonic() + seconds
        while True:
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                connection.connect(path)
                connection.sendall(command.encode('utf-8'))
                reply = b''
                while True:
                    ready, _, _ = select.select([connection], [], [],
                                                max(0.0, deadline - time.monotonic()))
                    if not ready:
                        raise StackError(f'sensor {index} did not take "{command}" within '
                                         f'{seconds:.0f} s')
                    chunk = connection.recv(4096)
                    if not chunk:
                        return reply.decode('utf-8', 'replace')
                    reply += chunk
            except (FileNotFoundError, ConnectionRefusedError):
                if STOPPING[0]:
                    raise StackError('asked to stop while waiting for a sensor to open') from None
                self.check_alive('waiting for a sensor to open')
                if time.monotonic() > deadline:
                    raise StackError(f'sensor {index} did not open within {seconds:.0f} s '
                                     f'(no one claimed its device)') from None
                select.select([], [], [], 0.01)
            finally:
                connection.close()

    def sensor_path(self, index):
        if not 0 <= index < len(self.sensors):
            raise StackError(f'no sensor {index}: this stack has {len(self.sensors)}')
        return self.sensors[index]

    def enroll(self, index, user, finger, print_id):
        self.sensor_path(index)
        path = self.device_paths()[index]
        # The enrolling connection needs fprintd's permissions whatever the test granted.
        self.set_polkit(ALL_ACTIONS)
        connection = self.dbus.bus.BusConnection(self.address)
        statuses = []

        def status(result, done):
            statuses.append((str(result), bool(done)))

        try:
            device = connection.get_object(FPRINT, path, introspect=False)
            match = connection.add_signal_receiver(status, 'EnrollStatus', DEVICE_IFACE, FPRINT,
                                                   path)
            device.Claim(user, dbus_interface=DEVICE_IFACE, timeout=CALL_SECONDS)
            try:
                stages = int(device.Get(DEVICE_IFACE, 'num-enroll-stages',
                                        dbus_interface='org.freedesktop.DBus.Properties'))
                device.EnrollStart(finger, dbus_interface=DEVICE_IFACE, timeout=CALL_SECONDS)
                for _ in range(stages):
                    self.sensor_command(index, 'SCAN ' + print_id)
                self.run_until(lambda: any(done for _, done in statuses), CALL_SECONDS,
                               f'enrolling {finger} of {user}')
                device.EnrollStop(dbus_interface=DEVICE_IFACE, timeout=CALL_SECONDS)
            finally:
                device.Release(dbus_interface=DEVICE_IFACE, timeout=CALL_SECONDS)
                match.remove()
        finally:
            connection.close()
            self.set_polkit(self.allowed)
        result = statuses[-1][0]
        if result != 'enroll-completed':
            raise StackError(f'enrolling {finger} of {user} ended with {result}')
        return None

    def claim(self, index, user):
        self.sensor_path(index)
        if index in self.claims:
            raise StackError(f'sensor {index} is already claimed by the stack')
        connection = self.dbus.bus.BusConnection(self.address)
        try:
            device = connection.get_object(FPRINT, self.device_paths()[index], introspect=False)
            device.Claim(user, dbus_interface=DEVICE_IFACE, timeout=CALL_SECONDS)
        except Exception:
            connection.close()
            raise
        self.claims[index] = connection

    def release(self, index):
        connection = self.claims.pop(index, None)
        if connection is None:
            raise StackError(f'sensor {index} is not claimed by the stack')
        try:
            device = connection.get_object(FPRINT, self.device_paths()[index], introspect=False)
            device.Release(dbus_interface=DEVICE_IFACE, timeout=CALL_SECONDS)
        finally:
            connection.close()

    # --- commands ----------------------------------------------------------------------------

    def command(self, words):
        verb, args = words[0], words[1:]
        if verb == 'polkit':
            self.allowed = args
            self.set_polkit(self.allowed)
        elif verb == 'polkit-hold' and args in (['on'], ['off']):
            self.polkit_mock('SimulateHang', self.dbus.Boolean(args[0] == 'on'))
        elif verb == 'polkit-held' and not args:
            self.wait_for_held_check()
        elif verb == 'polkit-answer' and not args:
            self.polkit_mock('ReleaseHangingCalls')
        elif verb == 'console' and len(args) == 1:
            self.set_console(args[0])
        elif verb == 'enroll' and len(args) == 4:
            return self.enroll(int(args[0]), args[1], args[2], args[3])
        elif verb == 'claim' and len(args) == 2:
            self.claim(int(args[0]), args[1])
        elif verb == 'release' and len(args) == 1:
            self.release(int(args[0]))
        elif verb == 'sensor' and len(args) >= 2:
            reply = self.sensor_command(int(args[0]), ' '.join(args[1:]))
            return reply.split() if reply else None
        elif verb == 'stop-fprintd' and not args:
            self.stop_fprintd(signal.SIGTERM)
        elif verb == 'kill-fprintd' and not args:
            self.stop_fprintd(signal.SIGKILL)
        elif verb == 'start-fprintd' and not args:
            return self.start_fprintd()
        elif verb == 'describe' and not args:
            return self.describe()
        else:
            raise StackError(f'unknown command or wrong arguments: {" ".join(words)}')
        return None


# Set by SIGTERM, SIGINT and SIGHUP. The handler never raises: an exception thrown into whatever
# runs at that moment could cut the clean-up short, as the end of input and the parent's death
# signal come together when the parent dies. The loops below look at it instead.
STOPPING = [False]


def answer(text):
    try:
        sys.stdout.write(text + '\n')
        sys.stdout.flush()
    except OSError:
        STOPPING[0] = True  # no one reads the answers any more


def commands(wakeup):
    """Yields the lines of standard input until it ends or a signal asks the launcher to stop."""
    pending = b''
    while not STOPPING[0]:
        ready, _, _ = select.select([sys.stdin.fileno(), wakeup], [], [])
        if wakeup in ready:
            os.read(wakeup, 256)
            continue
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            return
        pending += chunk
        while b'\n' in pending and not STOPPING[0]:
            line, pending = pending.split(b'\n', 1)
            yield line.decode('utf-8', 'replace')


def main():
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != '--sensors'):
        sys.stderr.write('usage: fprintd-stack.py DIRECTORY [--sensors 0|1|2]\n')
        return 2
    sensors = int(sys.argv[3]) if len(sys.argv) == 4 else 1
    if sensors not in (0, 1, 2):
        sys.stderr.write('fprintd-stack.py: --sensors takes 0, 1 or 2\n')
        return 2

    wakeup, wakeup_write = os.pipe()
    os.set_blocking(wakeup_write, False)
    signal.set_wakeup_fd(wakeup_write)

    def stop(_signum, _frame):
        STOPPING[0] = True

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)

    stack = Stack(os.path.abspath(sys.argv[1]), sensors)
    try:
        try:
            stack.start_bus()
            stack.start_mocks()
            stack.set_console('root')
            answer('ready ' + json.dumps(stack.start_fprintd()))
        except Exception as error:  # pylint: disable=broad-except
            answer(f'error {error}')
            return 1
        for line in commands(wakeup):
            words = line.split()
            if not words:
                continue
            if words == ['quit']:
                answer('ok')
                break
            try:
                result = stack.command(words)
                answer('ok' if result is None else 'ok ' + json.dumps(result))
            except Exception as error:  # pylint: disable=broad-except
                answer(f'error {error}')
        return 0
    finally:
        stack.end_all()
        if not os.environ.get('BIOMETRICS_FPRINTD_STACK_KEEP'):
            shutil.rmtree(stack.directory, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
