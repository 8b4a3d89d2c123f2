/*
 * Writes the help text and the version line to a stream the caller chooses. The help is put
 * together from two fixed texts with the default update location between them, followed by a table
 * of exit codes built in a loop. The location, the codes and their meanings come from shared
 * definitions, while the switches and settings are described by hand in the text.
 */
#include "run/help.h"

#include <cstdio>

#include "report/run_report.h"
#include "run/program.h"

namespace {

// The text stops in the middle of a sentence, after the two blanks that indent the next line,
// because Print_Help puts the default location there. Keep those blanks and add no line feed after
// them. As a raw string it is printed exactly as laid out here.
constexpr const char* USAGE = R"(Usage: norvane [switches]

Brings an installed product up to date from an update location (an HTTP,
HTTPS or FTP URL, or a directory): fetches its list file kavrel32.lst,
compares each listed file with the product directory by CRC-32, downloads what
the rules allow into the temporary directory, and installs the files only when
all of them arrived intact.

Norvane.ini (the settings) and Norvane.log (the log, appended to) are looked
up in the current directory. The update location is -url, else the UpdateUrl
of the registry export file that NORVANE_REGISTRY names, else the default
  )";

// The line feed right after the opening parenthesis ends the line that holds the default location,
// so it must stay. Backslashes, as in .\Kavrel32.tmp\, stand for themselves in a raw string and
// are not doubled. Defaults such as the 60 seconds of NORVANE_TIMEOUT are plain words here, so a
// changed default needs a change in this text too. The text ends with the heading of the exit
// codes, which the loop in Print_Help continues.
constexpr const char* SWITCHES = R"(
The servers of [UpdateServers] in Norvane.ini replace all three.

Switches are matched exactly and other words ignored (a word that begins
with -- is named in a warning on standard error); a switch that takes a
value takes the next word, whatever it is.
  -url U      the update location
  -app DIR    the product directory (default .\: the current directory)
  -tmp DIR    the temporary directory (default .\Kavrel32.tmp\, in .\)
  -exc EXT    extensions never fetched, three letters each, together: dllvdb
  -uaN        user agent: N = 1 to 7 a built-in text, -ua0 TEXT your own
  -ps         print the size of each fetched file
  -sl         keep the list file in the product directory
  -si         do not read Norvane.ini
  -ao         base files (.txt, .vdb) are only added, never replaced
  -nc         do not check the CRC-32 of downloaded files
  -sn         a listed file missing at the location is reported and skipped
  -uo         other files are replaced when they differ
  -do         other files are also fetched when missing
  -st         do not ask for file times; files get the run's start time
  -qu         quick update: end early when the list file is unchanged
  -conf       print the configuration that the switches give, and end
  -wl N, --wait-lock N
              wait up to N seconds while another run works there (default 0)
  -dr, --dry-run
              fetch the list, show what a run would do, change nothing; end
              with the code the run would end with
  -rp FILE, --report FILE
              write a report of the run to FILE as JSON, failures included
              (- for standard output; the transcript then goes to standard
              error); only a regular file or a new name is written
  -mt FILE, --metrics FILE
              write the run's metrics to FILE in the Prometheus text format
  -vr, --reasons
              after each communication error or missing file, say why
  -pb, --progress
              on a terminal, one line per download updated in place, no dots
  -md DIR, --mirror-dir DIR
              site mirror: publish each installed set as a snapshot under DIR,
              shown as DIR/current; implies -sl
  -jr, --journal
              for systemd's journal: a syslog priority on each console line,
              sizes instead of dots, the reasons of -vr, a summary line
  -rl, --require-location
              never the built-in location: without -url, a registry URL or
              url1, end at once with 11, asking nobody
  -ck, --check [KEY...]
              print the configuration a run would take, Norvane.ini included,
              and every problem found; ask nobody, write nothing; end with 0
              when there is none, else 10
  -h, --help  this text
  --version   the name and version

Settings in Norvane.ini win over the switches (norvane(1) has every key):
  [General]        ConnectionType (0 the environment's proxy, 1 direct,
                   2 [Proxy]), the flags as the switches, ApplicationPath,
                   TempDirectory, ExcludeExtensions, UserAgent, UserAgentName,
                   EnableExtendedRules, ExtendedRules, MirrorDir, MirrorGrace
  [Proxy]          Proxy, User, Password
  [UpdateServers]  url1, url2, ...: the locations, tried in order
  [GroupN]         a rule group of ExtendedRules: MaxSize, mask1, mask2, ...
  [Transfer]       how files are fetched: KeepAlive, Transfers, Retries, ...
  [Trust]          signed update sets and HTTPS: Key1, Key2, ..., Revoked, ...

Environment: NORVANE_REGISTRY, NORVANE_TIMEOUT (seconds, default 60),
NORVANE_CRC_THREADS, TZ, http_proxy, ftp_proxy, all_proxy, no_proxy.

Exit status:
)";

}  // namespace

void Print_Help(std::ostream& out) {
  // The slash closes the location; the line feed after it is the first character of SWITCHES.
  out << USAGE << Default_Update_Url << '/' << SWITCHES;
  // The rows follow the order of Result_Codes, so a code added there appears in the help without a
  // change here.
  for (int code : Result_Codes) {
    char number[8];
    // Codes are set to the right in five columns: 0 becomes four blanks and "0", 10 three blanks
    // and "10", so the meanings line up. The buffer has room for seven characters and the closing
    // zero; snprintf would cut a longer number rather than write past the end.
    std::snprintf(number, sizeof number, "%5d", code);
    out << number << "  " << Result_Meaning(code) << '\n';
  }
  // The rows end in plain line feeds, which do not ask for a flush, so the whole help is flushed
  // once here.
  out.flush();
}

// std::endl ends the line and flushes it, so no separate flush is needed as in Print_Help.
void Print_Version(std::ostream& out) { out << "Norvane " << Program_Version << std::endl; }
