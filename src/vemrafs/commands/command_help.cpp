/*
 * Builds the texts the program prints about itself: the command list, the usage of one command and
 * the version line. It joins two sources, the COMMANDS registry, which decides what exists and in
 * which order it is listed, and the static table here, which supplies the wording. A registered
 * command without a row still gets a bare line and a generic usage, while a row without a
 * registered command is not shown. command_help_asked works on the raw argument words and finds
 * which command a help request is about, whose name command_usage can then turn into text. The
 * functions keep no state between calls.
 */
#include "vemrafs/commands/command_help.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "abstract/base/build_info.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/command_config_http.h"
#include "vemrafs/commands/options.h"

namespace {

// A command's one-line summary and its usage lines (each line without the
// "<program> " prefix; lines starting with a space explain the one before).
struct HelpText {
  // Must match the registered command name exactly, colon and underscores included; otherwise
  // help_text finds nothing and the command is listed without a summary.
  const char* name;
  // Written without a closing full stop, because command_usage appends one when it prints the
  // summary below the usage lines.
  const char* summary;
  // Lines are separated by a newline, and the last one needs none. The first character decides the
  // layout: a blank marks an explanation, anything else starts a new form of the command and gets
  // the program name in front.
  const char* usage;
};

// The order of the rows has no effect on the output, as top_level_help follows COMMANDS and
// help_text searches by name. A new command needs a row here to get a summary and real usage
// lines. The config:http row ends with a heading on purpose: command_usage appends the list of
// settings right after it.
constexpr HelpText HELP_TEXTS[] = {
    {"cache", "Show and manage the cache",
     "cache show                  Show the disk space the cache files take, and the part\n"
     "                                        counted against max-size (pinned files are not)\n"
     "cache info [--raw]          List cache files: unlinked, safe to clear, in use, and pinned\n"
     "cache status <drive> <path> Show how much of a path is cached, in percent of its\n"
     "                                        files' sizes (a folder: all files below it)\n"
     "cache clean                 Run the cache cleanup now\n"
     "cache clear [<ino>...]      Clear safe-to-delete cache files (all, or those of the inodes)\n"
     "cache clear --unlinked      Clear cache files left behind by deleted drives\n"
     "cache recover               Recover cache files\n"
     "cache set <field> <value>   Set a cache setting:\n"
     " max-size <size>            MiB, or with a unit: 512M, 20G, 1T (default 25600 MiB)\n"
     " clear-ratio <fraction>     what a clean keeps, above 0 and at most 1 (default 0.9)\n"
     " clean-interval <duration>  ms, or with a unit: 30s, 5m, 1h (default 5m)\n"
     " root-dir <absolute path>   where cache files go (default: the database folder)\n"
     "cache get <field>           Show a cache setting"},
    {"cache:watch", "Watch cache files change",
     "cache:watch [--interval <duration>] [--parameter <watch id>] [--clean] [<ino>...]\n"
     " --interval <duration>   a number and its unit: 500ms, 2s, 1m (default 250ms)\n"
     " --parameter <watch id>  tells one caller's lists apart (default 0)\n"
     " --clean                 drop every list of the caller first\n"
     " no inos remove the list"},
    {"check:xattrs", "Count the objects that carry extended attributes", "check:xattrs"},
    {"checkout", "Mount a read-only volume of an old commit of a drive",
     "checkout <drive> <commit id> [<mount name>]   Mounts beside the drive's volume"},
    {"cleanup", "Find or remove what nothing reachable refers to",
     "cleanup show   List the objects, draft blobs and inodes that nothing reachable refers to\n"
     "cleanup run    Remove them"},
    {"cleanup:copy", "Write a compacted copy of the database",
     "cleanup:copy -o <output path> [--strip-subdrives]"},
    {"commit", "Commit a drive's local changes", "commit <drive> [--author <author>]"},
    {"config", "Configure the database",
     "config [--seed <machine seed>] [--token <origin> <value>] [--host <path>]\n"
     "       [--delete-token <origin>] [--delete-all-tokens]"},
    {"config:drive", "Configure a drive",
     "config:drive <drive> --create [--remote <remote uri>] [--user <user>] [--empty]\n"
     "config:drive <drive> [--remote <remote uri>] [--user <user>] [--empty]\n"
     "config:drive <drive> --delete"},
    {"config:http", "Show and change the HTTP and transfer settings of the running daemon",
     "config:http [--<setting> <value>]...   Prints every setting after the changes\n"
     " settings (option, value, the name printed):"},
    {"diff", "Show the tree difference between two commits", "diff <from commit id> <to commit id>"},
    {"fetch", "Fetch the trees of old commits of a drive from the server",
     "fetch <drive> <commit id> [<commit id>...]"},
    {"fingerprint", "Check and compute the content fingerprints of the files",
     "fingerprint check     Count the files without a fingerprint\n"
     "fingerprint compute   Compute the missing fingerprints (running daemon)"},
    {"fs:lookup", "Look up paths of a drive", "fs:lookup <drive> <path>...   Prints each path's inode; fails when a path is missing"},
    {"get-history", "List the commits that changed a path", "get-history <drive> <path>"},
    {"import:file", "Add a file of this machine to a drive",
     "import:file <drive> <path in the drive> <absolute path of the file here>\n"
     " the file is read in place until uploaded: leave it unchanged until then"},
    {"import:tree", "Add a tree of files of this machine to a drive",
     "import:tree <drive> <patch file>\n"
     " <patch file>: a packed patch (raw:get --patch writes one) whose new files name\n"
     " files of this machine"},
    {"init", "Initialise a new database", "init [--seed <machine seed>] [--token <origin> <value>]"},
    {"injest", "Build a new database and blob store from a directory tree",
     "injest <input dir> <output dir>"},
    {"inspect", "Open the inspector application (a separate program; not part of this build)",
     "inspect   Starts the inspector built in the checkout's examples/inspector, when there is one"},
    {"link:blob", "Add a file showing a stored blob to a drive", "link:blob <drive> <path> <blob id>"},
    {"list-commits", "List a drive's commits in a time window",
     "list-commits <drive> <interval minutes> <start time> <end time>\n"
     " times in seconds since the epoch; the newest commit first\n"
     " interval: at least 1; a commit less than that many minutes older than\n"
     "   the last one listed is left out (1: at most one commit a minute)\n"
     " each line: <commit id>, <author's name or address>, <author's user name\n"
     "   (the address before \"@\"; empty without an address)>, <time in epoch seconds>"},
    {"migrate", "Migrate the database to the current format", "migrate"},
    {"mount", "Mount a drive",
     "mount <drive> <name>          Mounts the drive at /mnt/vemrafs/<name>\n"
     "mount <drive> <name> <path>   Mounts the drive at <path>/<name> (<path> absolute)"},
    {"peer_chunk_request", "Ask for a chunk of a draft to be uploaded",
     "peer_chunk_request <blob id> <chunk index>"},
    {"pin", "Keep files of a drive in the cache",
     "pin add <ino>...                Pin inodes (fs:lookup gives a path's inode)\n"
     "pin remove <ino>...             Unpin inodes\n"
     "pin list [<path>] [--recursive] List the pinned files\n"
     "pin stats                       Show pin statistics"},
    {"profile", "Start or stop the profiler of the running daemon", "profile start|stop"},
    {"purge-history", "Cut every drive's history down to its first commit and the current tree",
     "purge-history show   List what the purge would remove\n"
     "purge-history run    Purge (drives with a remote are left out)"},
    {"query", "Query the drive state",
     "query                 Read the global state\n"
     "query --object <id>   Read an object\n"
     "query --inode <ino>   Read an inode\n"
     "query --blob <id> [--cache-file]   Read a blob\n"
     "query --stats         Read the database statistics\n"
     "query --memory        Include the daemon's in-memory state"},
    {"raw:get", "Save a drive's local patch or an inode record to a file",
     "raw:get <filename> --patch <drive>\n"
     "raw:get <filename> --inode <ino>"},
    {"raw:set", "Store a local patch or an inode record from a file (no daemon may run)",
     "raw:set <filename> --patch <drive>\n"
     "raw:set <filename> --inode <ino>"},
    {"raw:token", "Print a drive's token", "raw:token <drive>"},
    {"reset", "Throw away local changes or move a drive's local head",
     "reset <drive>                Throw away the local changes\n"
     "reset <drive> <commit id>    Move the local head to a commit\n"
     "reset <drive> first-commit   Move the local head to the first commit"},
    {"reset-transfer", "Restart the upload of stuck local drafts",
     "reset-transfer <blob id>...                       Re-hash and re-upload every chunk\n"
     "reset-transfer <blob id>... --keep-chunk-hashes   Keep the chunk hashes, re-upload every chunk\n"
     "reset-transfer <blob id>... --keep-chunk-states   Keep the chunk states"},
    {"scan", "Fingerprint every file of a directory tree into a scan file", "scan <input dir> <output file>"},
    {"start", "Start the VemraFS daemon",
     "start [--inproc] [--use-libfuse] [--mount <drive> <name>] [--offline] [--quit-on-unmount]\n"
     "      [--mount-log-file <path>] [--max-uploads <n>] [--max-downloads <n>] [--max-chunk-size <MiB>]\n"
     "      [--no-auto-commit] [--no-auto-sync] [--token <origin> <value>] [--multipart-pin]\n"
     "      [--test-subdrive] [--profile] [--profile-summary]\n"
     " --inproc                  run in this process instead of as a daemon\n"
     " --use-libfuse             mount with FUSE (otherwise drives are served over SMB)\n"
     " --mount <drive> <name>    mount a drive once started (as the mount command)\n"
     " --offline                 no drive connections\n"
     " --quit-on-unmount         stop when the last mounted drive unmounts\n"
     " --mount-log-file <path>   log every file-system request to this file\n"
     " --max-uploads <n>         parallel uploads\n"
     " --max-downloads <n>       parallel downloads\n"
     " --max-chunk-size <MiB>    largest download request, 1 to 2047 MiB\n"
     " --no-auto-commit          commit only when asked (commit)\n"
     " --no-auto-sync            sync only when asked (sync)\n"
     " --token <origin> <value>  the access token for this run only (not stored)\n"
     " --multipart-pin           cut pin reads into pieces\n"
     " --test-subdrive           a test mode: requests ask for a sub drive\n"
     " --profile                 run the profiler from the start\n"
     " --profile-summary         profile, and print a summary at the end"},
    {"status", "Daemon status: per drive, online or not, and what is still to commit or upload", "status"},
    {"status:http", "HTTP statistics of the running daemon", "status:http"},
    {"status:mount", "Mounted drive status", "status:mount"},
    {"status:network", "Drive connections, transfers and downloads",
     "status:network              Connections, transfers and downloads\n"
     "status:network --basic      Transfers summed per drive\n"
     "status:network --detailed   Total bytes left to upload\n"
     "status:network --blob <id>  One transfer\n"
     " A transfer's state, as listed:\n"
     "  NOT_OPEN            waiting: the server has not been told of the file yet\n"
     "  OPENING             the server is being told of the file\n"
     "  SENDING_UPDATE      the file's size and chunk list are being sent\n"
     "  SYNCED              the server knows the file; its chunks are uploading, or all\n"
     "                      are sent (0 bytes to upload) and the server is finishing it\n"
     "  FINISHED            on the server whole; nothing left to upload\n"
     "  REPLACING           on the server; the files are being switched to it\n"
     "  ERR_CACHE_FILE      the file's cached bytes cannot be read; retried later\n"
     "  ERR_FINISH_REFUSED  the server refused the finished file; sent again later\n"
     " Bytes to upload count the chunks not yet sent of every transfer not yet FINISHED\n"
     " or REPLACING, whatever its state. 'status' counts the same per drive."},
    {"stop", "Stop the VemraFS daemon", "stop"},
    {"sync", "Sync a drive with its server now", "sync <drive>"},
    {"test:patch_apply", "Time patch application over every pair of commits", "test:patch_apply [-n <runs>]"},
    {"test:sub_drives", "Copy paths of a drive into a sub drive, or write them back",
     "test:sub_drives splice-out|splice-in <master drive> <sub drive> <path>..."},
    {"test:tree_diff", "Time the tree diff over every pair of commits", "test:tree_diff [-n <runs>] [--verify]"},
    {"unmount", "Unmount a drive", "unmount <drive>"},
};

// Compares the whole name, so "cache" does not match "cache:watch". The result points into the
// static table and stays valid for the life of the program; null means the command has no row,
// which both callers have to handle.
const HelpText* help_text(std::string_view name) {
  for (const HelpText& text : HELP_TEXTS) {
    if (name == text.name) return &text;
  }
  return nullptr;
}

// Makes a view and copies nothing, so the characters must outlive it. The length comes from the
// array's size, hence no terminating zero is needed.
std::string_view help_view(ConstArray<char> text) { return {text.data, static_cast<size_t>(text.size)}; }

}  // namespace

// Lists the registered commands, not the rows of the table, so the list shows what can really be
// run. It takes two passes over COMMANDS because the column of the summaries depends on the
// longest name.
std::string top_level_help(ConstArray<char> program) {
  std::string out = "usage: " + std::string(help_view(program)) + " <command> [-d <database>] [<args>]\n\ncommands:\n";
  size_t width = 0;
  // Names without a help text count too, so their lines can widen the column for the others.
  for (const auto& [name, def] : COMMANDS) width = std::max<size_t>(width, name.size);
  for (const auto& [name, def] : COMMANDS) {
    const HelpText* text = help_text(help_view(name));
    std::string line = "   " + std::string(help_view(name));
    // The subtraction cannot wrap below zero, since width is the largest name size. If the longest
    // name has 18 characters, "diff" with 4 gets 18 - 4 + 2 = 16 blanks, and the longest itself
    // gets 2. A command without a text gets no padding, which avoids trailing blanks.
    if (text != nullptr) line += std::string(width - name.size + 2, ' ') + text->summary;
    out += line + "\n";
  }
  out += "\nRun '" + std::string(help_view(program)) + " <command> --help' for a command's usage, '" +
         std::string(help_view(program)) + " --version' for the version.\n";
  return out;
}

std::string command_usage(ConstArray<char> program, ConstArray<char> name) {
  // An unregistered name gives an empty string. A registered one gives at least one usage line, so
  // the caller can tell the two apart by emptiness alone.
  if (lookup_command(name) == nullptr) return {};
  const HelpText* text = help_text(help_view(name));
  std::string prefix = std::string(help_view(program)) + " ";
  // Returning here also guards the rest of the function, which reads text->usage and text->summary
  // without a further null test.
  if (text == nullptr) return "usage: " + prefix + std::string(help_view(name)) + " [<args>]\n";
  std::string out;
  std::string_view usage = text->usage;
  bool first = true;
  // Takes one line off the front per round. For "a\nb" the first round finds the newline at 1,
  // takes "a" and leaves "b"; the second finds none, takes "b" and leaves an empty view, which
  // ends the loop.
  while (!usage.empty()) {
    size_t end = usage.find('\n');
    // Without a newline end is npos, and substr then takes all that remains, so the last line
    // needs no case of its own.
    std::string_view line = usage.substr(0, end);
    usage = end == std::string_view::npos ? std::string_view{} : usage.substr(end + 1);
    // The emptiness test must come first, as an empty line has no first character to look at. An
    // explanation keeps its own leading blanks behind the three added here, so one blank in the
    // table becomes an indent of four.
    if (!line.empty() && line[0] == ' ') {
      out += "   " + std::string(line) + "\n";
    } else {
      // The seven blanks are as wide as "usage: ", so the further forms of a command line up under
      // the first. Both kinds carry the program name, which is why the table leaves it out.
      out += std::string(first ? "usage: " : "       ") + prefix + std::string(line) + "\n";
      // Cleared only by a line that names a form of the command; an explanation line does not use
      // up the "usage: " label.
      first = false;
    }
  }
  // config:http's settings come from its own table, so the help names
  // exactly what the command takes and prints.
  if (help_view(name) == "config:http") {
    // The string has to be a named variable: the view below points into it and would dangle if it
    // were made from the temporary result.
    std::string settings = http_config_settings_help();
    std::string_view lines = settings;
    while (!lines.empty()) {
      size_t end = lines.find('\n');
      // The three blanks match the indent of the explanation lines above, so the settings read on
      // from the heading that ends the table's text.
      out += "   " + std::string(lines.substr(0, end)) + "\n";
      lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    }
  }
  // Reached only with a row from the table, after the early return for commands without one. The
  // leading newline sets the summary apart from the usage lines.
  out += "\n" + std::string(text->summary) + ".\n";
  return out;
}

// Gives the program name, the version number and the revision in brackets. With program "vemrafs",
// version "v1.2.3" and revision "abc" the result is "vemrafs 1.2.3 (abc)".
std::string version_line(ConstArray<char> program) {
  ConstArray<char> version = global::get_version();
  std::string_view number = help_view(version);
  // Drops a single leading "v" if there is one; the emptiness test keeps number[0] from being read
  // on an empty version.
  if (!number.empty() && number[0] == 'v') number.remove_prefix(1);
  return std::string(help_view(program)) + " " + std::string(number) + " (" +
         std::string(help_view(global::get_revision())) + ")";
}

// Matches whole words only, so "-help" or "--help=x" is not a request for help.
bool is_help_word(ConstArray<char> word) { return word == str("--help") || word == str("-h"); }

// Returns the command that help is wanted for. The result is empty both when no help word was
// given and when one was given without a command, so a caller that must tell these apart has to
// look for the help word itself. If the row for "-d" says one value, the words "-d db mount
// --help" give "mount": "db" is passed over as a value, "mount" is the first free word, and the
// last word sets asked.
ConstArray<char> command_help_asked(ConstArray<ConstArray<char>> args) {
  ConstArray<char> command;
  bool asked = false;
  for (size_t i = 0; i < args.size; ++i) {
    const ConstArray<char> word = args[i];
    // Tested before the option branch, because the help words begin with a dash too. A help word
    // that stands where an option's value belongs is not seen here, as the index has already
    // jumped over it.
    if (is_help_word(word)) {
      // The loop goes on after this, since the command may follow the help word: "--help mount"
      // gives "mount" just as "mount --help" does.
      asked = true;
    } else if (word.size != 0 && word[0] == '-') {
      // An option's values are its own, whatever they look like.
      auto row = OPTIONS.find(word);
      // An option missing from OPTIONS skips nothing, so a value after it is treated as a free
      // word and may be taken for the command. When values are missing at the end, the index
      // passes args.size and the loop simply ends.
      if (row != OPTIONS.end()) i += static_cast<size_t>(row->second.num_args);
    } else if (command.size == 0) {
      // Only the first free word is the command; later ones are its arguments, so "mount 1 docs
      // -h" gives "mount".
      command = word;
    }
  }
  // A command without a help word gives the empty array, so an ordinary call is not mistaken for a
  // help request.
  return asked ? command : ConstArray<char>{};
}
