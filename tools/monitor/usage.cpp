/*
 * Holds the monitor's two fixed help texts; there is no logic here, and the options and exit codes
 * they describe are implemented elsewhere and must be matched by hand.
 */
#include "monitor/usage.h"

namespace korvane::monitor {

// A const at namespace scope is private to its source file unless declared extern first. The
// declarations in the included header are what let other files link to both texts.
const char kUsageLine[] =
    "usage: korvane-monitor [--out FILE] [--pid] [--children] [--] PROGRAM [ARGUMENTS...]";

// The pieces join into one string, so each line needs its own "\n". The first line repeats
// `kUsageLine` and has to change with it, and the numbers must agree with `ExitCode`.
const char kUsageText[] =
    "usage: korvane-monitor [--out FILE] [--pid] [--children] [--] PROGRAM [ARGUMENTS...]\n"
    "\n"
    "Runs PROGRAM as a debuggee and copies every message it sends to the debugger\n"
    "output (OutputDebugString) to standard output as it arrives, byte for byte:\n"
    "nothing added, nothing translated, one write per message. Wide messages are\n"
    "written as UTF-8. The ARGUMENTS are passed on to PROGRAM, quoted as needed.\n"
    "\n"
    "  --out FILE   also write the same bytes to FILE (created or truncated)\n"
    "  --pid        put \"[PID] \" before each message: the sender's process id in\n"
    "               decimal, in brackets, and one space\n"
    "  --children   also debug the processes PROGRAM starts (and theirs) and show\n"
    "               their messages; the monitor ends when all of them have ended\n"
    "  --help       show this text\n"
    "  --           end of the options\n"
    "\n"
    "Exceptions are passed on to the program's own handlers. A process that dies of\n"
    "an exception gets one line on standard error:\n"
    "  korvane-monitor: process PID died of exception 0xCODE at 0xADDRESS\n"
    "\n"
    "Exit code: PROGRAM's own (with --children, that of PROGRAM itself, not of its\n"
    "children); a program that dies of an exception ends with the exception code.\n"
    "The monitor's own failures:\n"
    "  2  bad command line (no program, unknown option, --out without a file)\n"
    "  3  PROGRAM could not be started\n"
    "  4  the --out file could not be created\n"
    "  5  the debugger loop failed\n";

}  // namespace korvane::monitor
