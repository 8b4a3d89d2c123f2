/*
 * Prints the help and version texts to the stream it is given. The help is put together from two
 * literals with the default update location between them, followed by a table of exit statuses
 * made from Result_Codes and Result_Meaning. The table therefore follows those two by itself,
 * while the switches and settings are plain text to be kept in step by hand.
 */
#include "run/help.h"

#include <cstdio>

#include "report/run_report.h"
#include "run/program.h"

namespace {

// Ends in the middle of a sentence, on a new line after two spaces, so that the default location
// printed next stands indented on a line of its own. As a raw literal it is printed with its line
// breaks and spaces exactly as they stand here.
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

// The line feed it begins with ends the line of the default location, and "Exit status:" must stay
// its last line because the table is printed straight after it. Backslashes, as in the default
// directories, are printed as written, since a raw literal has no escapes.
constexpr const char* SWITCHES = R"(
The servers of [UpdateServers] in Norvane.ini replace all three.

Switches are matched exactly and other words ignored; a switch that takes a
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
  -wl N       wait up to N seconds while another run works there (default 0)
  -dr         dry run: fetch the list, show what a run would do, change nothing
  -rp FILE    write a report of the run to FILE as JSON, failures included
  -vr         after each communication error or missing file, say why
  -pb         on a terminal, one line per download updated in place, no dots
  -md DIR     site mirror: publish each installed set as a snapshot under DIR,
              shown as DIR/current; implies -sl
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

// The slash is added here because Default_Update_Url has none at its end.
void Print_Help(std::ostream& out) {
  out << USAGE << Default_Update_Url << '/' << SWITCHES;
  for (int code : Result_Codes) {
    // Codes are right-aligned in five columns, so 0 and 255 end in the same column. The buffer has
    // room for seven characters; snprintf would cut a longer number short.
    char number[8];
    std::snprintf(number, sizeof number, "%5d", code);
    out << number << "  " << Result_Meaning(code) << '\n';
  }
  out.flush();
}

// std::endl also flushes, as Print_Help does at its end.
void Print_Version(std::ostream& out) { out << "Norvane " << Program_Version << std::endl; }
