// The command line's form of a scripted touch:
//
//   finger[:SID][@UNIT][#SUBFACTOR][+MS]
//   bad_capture[+MS]
//   unknown_finger[+MS]
//
// The parts come in this order, each at most once; numbers are plain decimal digits. SUBFACTOR is
// a number or a finger's name ("right-thumb" ... "left-little-finger").
#pragma once

#include <biometrics/sim/Machine.h>

#include <string_view>

namespace Biometrics::Cli {

// The touch that `text` describes, landing MS machine milliseconds (default 0) after the
// identify starts. Throws std::invalid_argument, with a message that names the part at fault and
// what was expected there, for anything else.
sim::Touch ParseTouchArgument(std::string_view text);

}  // namespace Biometrics::Cli
