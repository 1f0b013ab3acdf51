// SPDX-License-Identifier: MIT
// kab: makes and examines update archives. Argument handling and messages
// over the archive library; exit status 0 on success, 1 on failure, 2 on a
// usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_extractor.h"
#include "archive/item_encoder.h"
#include "archive/kab_read.h"
#include "archive/kab_verify.h"
#include "archive/kab_write.h"
#include "common/errors.h"
#include "common/raii.h"
#include "tools/common/cli.h"
#include "tools/common/scratch_dir.h"
#include "tools/kab/dump.h"
#include "updater/driver/checked_archive.h"

namespace {

using tools::kExitFailure;
using tools::kExitSuccess;
using tools::kExitUsage;

// Printed alone on stderr for a missing or unknown command, and on stdout followed by every
// command's help for --help.
const char kToolHelp[] =
    "usage: kab COMMAND [OPTIONS] ARCHIVE ...\n"
    "\n"
    "Commands:\n"
    "  create [-c CHANNEL] [-V VERSION] [-z] [--compress CODEC] ARCHIVE FILE...\n"
    "                                                        build an archive\n"
    "  list ARCHIVE                                          list the items\n"
    "  extract [-C DIR] [-z] ARCHIVE                         write every item to a file\n"
    "  info ARCHIVE                                          show the header information\n"
    "  refresh -c CHANNEL -V VERSION ARCHIVE                 replace channel and version\n"
    "  check [-c CHANNELS] -V APP_VERSION ARCHIVE            check channel and version\n"
    "  verify ARCHIVE PUBKEY...                              say which keys signed it\n"
    "\n"
    "Options of every command: --help (this text for the command alone).\n"
    "kab --version shows the version. Exit status: 0 success, 1 failure, 2 wrong usage.\n";

// A command's options (flag letter to value; "" for a flag without value)
// and its remaining arguments. Long options stand for a letter (see
// kLongOptions).
struct Arguments {
  // A repeated flag keeps only its last value, since each assignment replaces the map entry.
  std::map<char, std::string> options;
  std::vector<std::string> operands;

  // Tells a plain flag, stored with an empty value, apart from a flag that was not given at all.
  bool Has(char flag) const { return options.count(flag) != 0; }
  // The returned pointer stays valid as long as this Arguments and its entry do.
  const char* Get(char flag, const char* fallback) const {
    auto it = options.find(flag);
    return it == options.end() ? fallback : it->second.c_str();
  }
};

struct Command {
  const char* name;
  const char* help;
  // Each character is one accepted flag letter; a letter found in neither string is an unknown
  // option.
  const char* value_flags;  // options that take a value
  const char* plain_flags;  // options without one
  // Called with the parsed arguments; its return value becomes the exit status.
  int (*run)(const Arguments&);
};

// Long options and the value letter each stands for.
struct LongOption {
  const char* name;
  char letter;
};
// 'Z' is also reachable as "-Z CODEC", since OptionLetter returns the letter after a single dash
// and create lists 'Z' among its value flags.
constexpr LongOption kLongOptions[] = {{"--compress", 'Z'}};

// The letter `arg` stands for: "--compress" and "--compress=..." for 'Z'
// (setting `*inline_value` for the second form), else the letter after
// the dash.
char OptionLetter(const std::string& arg, const char** inline_value) {
  *inline_value = nullptr;
  // A long option matches only as the whole argument or followed by '=': "--compressx" matches
  // neither, falls through, and becomes '\0'.
  for (const LongOption& option : kLongOptions) {
    const size_t length = strlen(option.name);
    if (arg.compare(0, length, option.name) != 0) continue;
    if (arg.size() == length) return option.letter;
    if (arg[length] == '=') {
      *inline_value = arg.c_str() + length + 1;
      return option.letter;
    }
  }
  // For a single dash the next character is the letter, so "-cbeta" gives 'c'; any other argument
  // starting with two dashes gives '\0', the unknown-option mark.
  return arg.size() > 2 && arg[1] == '-' ? '\0' : arg[1];
}

int Fail(const std::string& message) { return tools::ReportFailure("kab", message); }

// Names the command before the message and then prints that command's usage, all on stderr, as in
// "kab list: one archive".
int UsageError(const Command& command, const std::string& message) {
  fprintf(stderr, "kab %s: %s\n", command.name, message.c_str());
  fputs(command.help, stderr);
  return kExitUsage;
}

// Parses options up to the first operand or "--". Returns -1 on success,
// else the exit status to end with.
int ParseArguments(const Command& command, int argc, char** argv, Arguments* args) {
  // Declared outside the loop so the operand loop below starts where option parsing stopped.
  int i = 0;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // Help ends the run with status 0 before the command runs, whatever options came before it.
    if (arg == "--help" || arg == "-h") {
      fputs(command.help, stdout);
      return kExitSuccess;
    }
    // Everything after "--" is an operand, even text starting with a dash.
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" or any argument without a leading dash is the first operand; parsing stops there,
    // so later arguments are operands even if they start with a dash.
    if (arg.size() < 2 || arg[0] != '-') break;
    const char* inline_value = nullptr;
    const char flag = OptionLetter(arg, &inline_value);
    // Remembered because a long option must not take its value from the rest of its own text, as
    // "-cbeta" does.
    const bool long_form = arg[1] == '-';
    // '\0' must be tested first: strchr finds the string's terminating null when asked for '\0',
    // so the checks below would accept it.
    if (flag == '\0') {
      return UsageError(command, "unknown option " + arg);
    } else if (strchr(command.plain_flags, flag) && arg.size() == 2) {
      args->options[flag] = "";
    } else if (strchr(command.value_flags, flag)) {
      // A value comes from "--compress=xz", else from the rest of a short option ("-V2.0"), else
      // from the next argument ("-V 2.0"), which ++i then skips.
      if (inline_value) {
        args->options[flag] = inline_value;
      } else if (arg.size() > 2 && !long_form) {
        args->options[flag] = arg.substr(2);
      } else if (i + 1 < argc) {
        args->options[flag] = argv[++i];
      } else {
        return UsageError(command, "option " + arg + " needs a value");
      }
    } else {
      return UsageError(command, "unknown option " + arg);
    }
  }
  // Operands keep their order; each command checks how many it needs.
  for (; i < argc; ++i) args->operands.push_back(argv[i]);
  // -1 is never an exit status, so main can tell "run the command" from "stop with this status".
  return -1;
}

// Usage error unless channel and version fit the product information block.
bool ProductInfoFits(const char* channel, const char* version) {
  // Both limits apply to strlen, so the terminating null is not counted.
  return strlen(channel) <= KAB_MAX_CHANNEL_LENGTH && strlen(version) <= KAB_MAX_VERSION_LENGTH;
}

// Builds the archive from compressed copies of the files.
int CreateCompressed(const char* archive, const std::vector<std::string>& files, ItemCodec codec,
                     ProductInfo* info) {
  // The scratch directory and the compressed copies in it are removed when this function returns,
  // after kab_build_items has read them.
  tools::ScratchDir scratch(tools::TemporaryDirectory() + "/kab-");
  if (!scratch.ok())
    return Fail(std::string("cannot create a scratch directory: ") + strerror(errno));
  std::vector<KabBuildItem> items;
  // The items point into these names, so they never move.
  std::vector<std::string> compressed_files;
  // Sized up front so emplace_back never reallocates; without it, c_str pointers already held by
  // earlier items could point at freed memory.
  compressed_files.reserve(files.size());
  for (const std::string& file : files) {
    struct stat st;
    // Any stat failure, not only a missing file, is reported as not found; the mode read here
    // becomes the item's permission bits.
    if (stat(file.c_str(), &st) != 0) return Fail("file not found: " + file);
    // Compressed copies are named 0, 1, 2 and so on in the scratch directory, so files with the
    // same base name in different directories do not collide.
    const std::string& compressed = compressed_files.emplace_back(scratch.NewFile());
    // Zeroed so that if compress_file fails without writing text, Fail still gets an empty,
    // terminated string.
    char error[512] = {};
    if (compress_file(file.c_str(), compressed.c_str(), codec, error, sizeof(error)) != 0) {
      return Fail(error);
    }
    // The item is stored under the path as given on the command line, with only the permission
    // bits of st_mode: 0100755 becomes 0755.
    items.push_back({file.c_str(), compressed.c_str(), static_cast<uint32_t>(st.st_mode & 0777)});
  }
  if (kab_build_items(archive, static_cast<int>(items.size()), items.data(), info) != 0) {
    return Fail(std::string("could not create ") + archive);
  }
  return kExitSuccess;
}

const char kCreateHelp[] =
    "usage: kab create [-c CHANNEL] [-V VERSION] [-z] [--compress CODEC] ARCHIVE FILE...\n"
    "\n"
    "Builds ARCHIVE from the files, each stored under its name as given.\n"
    "  -c CHANNEL  release channel (default \"release\", at most 63 characters)\n"
    "  -V VERSION  product version (default \"0\", at most 31 characters)\n"
    "  -z          compress each file with bzip2, as the updater expects\n"
    "  --compress CODEC\n"
    "              compress each file with CODEC: bzip2 (as -z), xz or zstd;\n"
    "              only updaters that read xz and zstd items can apply the\n"
    "              archive (xz tries the x86 branch filter on x86-64 programs)\n";

// Declared ahead so kCommands can refer to the run functions, which in turn look up their own
// entry through CommandNamed.
int RunCreate(const Arguments& args);
int RunList(const Arguments& args);
int RunExtract(const Arguments& args);
int RunInfo(const Arguments& args);
int RunRefresh(const Arguments& args);
int RunCheck(const Arguments& args);
int RunVerify(const Arguments& args);

const char kListHelp[] =
    "usage: kab list ARCHIVE\n"
    "\n"
    "Prints one line per item in index order: permission bits in octal, stored\n"
    "length in bytes, name.\n";

const char kExtractHelp[] =
    "usage: kab extract [-C DIR] [-z] ARCHIVE\n"
    "\n"
    "Writes every item to a file of its name, creating directories as needed.\n"
    "Absolute names and names with a \"..\" component are refused.\n"
    "  -C DIR  write below DIR instead of the current directory\n"
    "  -z      decompress each item (bzip2, xz or zstd), as the updater does\n";

const char kInfoHelp[] =
    "usage: kab info ARCHIVE\n"
    "\n"
    "Prints the header information, the signature entries (an Ed25519 entry\n"
    "with its public key) and the channel and version.\n";

const char kRefreshHelp[] =
    "usage: kab refresh -c CHANNEL -V VERSION ARCHIVE\n"
    "\n"
    "Replaces the channel and version of an unsigned archive in place.\n";

const char kCheckHelp[] =
    "usage: kab check [-c \"CHANNELS\"] -V APP_VERSION ARCHIVE\n"
    "\n"
    "Checks the archive as an application of version APP_VERSION would:\n"
    "its channel must be one of CHANNELS (separated by blanks or commas; any\n"
    "channel when not given) and its version must not be lower than\n"
    "APP_VERSION. Prints the result; exits 0 only when the archive is accepted.\n";

const char kVerifyHelp[] =
    "usage: kab verify ARCHIVE PUBKEY...\n"
    "\n"
    "Checks the archive's Ed25519 signatures against each public key, given as\n"
    "a .pub file or as the base64 key itself, and prints one line per key.\n"
    "Exits 0 when at least one of the keys signed the archive, 1 otherwise.\n";

// The order here is the order of the details under --help; value_flags and plain_flags decide
// which options ParseArguments accepts for each command.
const Command kCommands[] = {
    {"create", kCreateHelp, "cVZ", "z", RunCreate},  {"list", kListHelp, "", "", RunList},
    {"extract", kExtractHelp, "C", "z", RunExtract}, {"info", kInfoHelp, "", "", RunInfo},
    {"refresh", kRefreshHelp, "cV", "", RunRefresh}, {"check", kCheckHelp, "cV", "", RunCheck},
    {"verify", kVerifyHelp, "", "", RunVerify},
};

const Command& CommandNamed(const char* name) {
  for (const Command& command : kCommands) {
    if (strcmp(command.name, name) == 0) return command;
  }
  // Each run function asks for a name present in this table, so this is reached only if the table
  // and those calls disagree.
  abort();
}

int RunCreate(const Arguments& args) {
  const Command& command = CommandNamed("create");
  // The first operand is the archive and the rest are files, so at least two are needed.
  if (args.operands.size() < 2) return UsageError(command, "an archive and at least one file");
  const char* channel = args.Get('c', "release");
  const char* version = args.Get('V', "0");
  if (!ProductInfoFits(channel, version)) {
    return UsageError(command, "channel or version too long");
  }
  // const_cast only because ProductInfo holds non-const char pointers; the strings belong to args.
  ProductInfo info = {const_cast<char*>(channel), const_cast<char*>(version)};
  const char* archive = args.operands[0].c_str();
  std::vector<std::string> files(args.operands.begin() + 1, args.operands.end());
  ItemCodec codec = ItemCodec::kBzip2;
  // --compress picks the codec and implies compression; -z alone keeps bzip2.
  if (args.Has('Z') && !ParseItemCodec(args.Get('Z', ""), &codec)) {
    return UsageError(command,
                      std::string("unknown codec ") + args.Get('Z', "") + " (bzip2, xz or zstd)");
  }
  // Without -z or --compress the files go in unchanged through kab_build, which takes writable
  // char pointers, hence data() on the copied names.
  if (args.Has('z') || args.Has('Z')) return CreateCompressed(archive, files, codec, &info);
  std::vector<char*> paths;
  for (std::string& file : files) paths.push_back(file.data());
  if (kab_build(archive, static_cast<int>(paths.size()), paths.data(), &info) != 0) {
    return Fail(std::string("could not create ") + archive);
  }
  return kExitSuccess;
}

// Opens an archive, or reports why not.
UniqueKabArchive OpenOrReport(const char* path) {
  UniqueKabArchive archive(kab_open(path));
  // Prints a reason only when the file is readable; when it cannot be read no message is printed
  // here, and the caller still fails.
  if (!archive && access(path, R_OK) == 0) Fail(std::string("not a valid archive: ") + path);
  return archive;
}

int PrintItem(KabArchive*, const KabItem* item, void*) {
  // %04o pads the bits to four octal digits: flags 0644 and length 1200 of "bin/app" print "0644
  // 1200 bin/app".
  printf("%04o %u %s\n", item->flags, item->length, item->name);
  return 0;
}

int RunList(const Arguments& args) {
  if (args.operands.size() != 1) return UsageError(CommandNamed("list"), "one archive");
  UniqueKabArchive archive = OpenOrReport(args.operands[0].c_str());
  if (!archive) return kExitFailure;
  return kab_enum_items_in_index_order(archive.get(), PrintItem, nullptr) == 0 ? kExitSuccess
                                                                               : kExitFailure;
}

// Used as a first pass over every item, so one unsafe name stops extraction before any file is
// written.
int RefuseUnsafeName(KabArchive*, const KabItem* item, void*) {
  if (kab_is_safe_name(item->name)) return 0;
  Fail(std::string("refusing to extract item ") + item->name +
       ": absolute or with a \"..\" component");
  return -1;
}

// data is the ArchiveExtractor opened on the same archive; each item is decompressed to a file of
// its own name, relative to the current directory, after its parent directories are made.
int DecompressItem(KabArchive*, const KabItem* item, void* data) {
  auto* extractor = static_cast<ArchiveExtractor*>(data);
  std::string parents = item->name;
  create_parent_dirs(parents.data());
  // Any result other than OK stops the enumeration through the -1 below and is shown with its
  // number.
  int rv = extractor->ExtractFile(item->name, item->name);
  if (rv != OK) {
    Fail(std::string("could not decompress item ") + item->name + " (error " + std::to_string(rv) +
         ")");
    return -1;
  }
  return 0;
}

std::string AbsolutePath(const std::string& path) {
  // An empty path is not absolute, so it becomes "<cwd>/"; if getcwd fails, "." stands in for the
  // directory.
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  std::string absolute = std::string(cwd ? cwd : ".") + "/" + path;
  free(cwd);
  return absolute;
}

int RunExtract(const Arguments& args) {
  if (args.operands.size() != 1) return UsageError(CommandNamed("extract"), "one archive");
  // Made absolute before the chdir for -C below; otherwise a relative archive path would be looked
  // up inside DIR.
  std::string path = AbsolutePath(args.operands[0]);
  UniqueKabArchive archive = OpenOrReport(args.operands[0].c_str());
  if (!archive) return kExitFailure;
  // Every name is checked before anything is written.
  if (kab_enum_items_in_index_order(archive.get(), RefuseUnsafeName, nullptr) != 0) {
    return kExitFailure;
  }
  const char* dir = args.Get('C', nullptr);
  // From here on every relative name, including each item's, resolves below DIR.
  if (dir && chdir(dir) != 0) return Fail(std::string("cannot change into directory ") + dir);
  if (!args.Has('z')) {
    // The handle used for the name check is closed first, since kab_dump_items opens the archive
    // again by path.
    archive.reset();
    if (kab_dump_items(path.c_str()) != 0) return Fail("could not extract " + path);
    return kExitSuccess;
  }
  // With -z, the open archive handle enumerates the items while a separate extractor, opened on
  // the same absolute path, reads and decompresses each one.
  ArchiveExtractor extractor;
  if (extractor.OpenArchive(path.c_str()) != OK) return Fail("cannot open " + path);
  return kab_enum_items_in_index_order(archive.get(), DecompressItem, &extractor) == 0
             ? kExitSuccess
             : kExitFailure;
}

// One line per signature entry: Ed25519 entries with their key.
void PrintSignatureEntries(const char* path) {
  // A failed open and an unreadable entry table print the same "damaged" line; info then carries
  // on with the rest.
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  KabSignatureEntry entries[KAB_MAX_SIGNATURES];
  uint32_t count = 0;
  if (!fd || kab_read_signature_entries(fd.get(), entries, &count) != 0) {
    printf("signature entries: damaged\n");
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Ed25519 entries show their key in base64; any other entry shows its tag and length, numbered
    // from 1.
    if (entries[i].is_ed25519) {
      char key[KAB_KEY_TEXT_SIZE];
      kab_key_to_base64(entries[i].public_key, key);
      printf("signature %u: Ed25519 key %s\n", i + 1, key);
    } else {
      printf("signature %u: tag 0x%08x, %u bytes\n", i + 1, entries[i].tag, entries[i].length);
    }
  }
}

int RunInfo(const Arguments& args) {
  if (args.operands.size() != 1) return UsageError(CommandNamed("info"), "one archive");
  const char* path = args.operands[0].c_str();
  // The temporary handle is only a validity check and is closed at once; the header is read again
  // by path below.
  if (!OpenOrReport(path)) return kExitFailure;
  int has_signature_block = 0;
  uint32_t signature_count = 0;
  int has_blocks = 0;
  uint32_t blocks_offset = 0;
  uint32_t block_count = 0;
  if (get_kab_file_info(path, &has_signature_block, &signature_count, &has_blocks, &blocks_offset,
                        &block_count) != 0) {
    return Fail(std::string("cannot read the header of ") + path);
  }
  printf("signature block: %s\n", has_signature_block ? "yes" : "no");
  if (has_signature_block) printf("signature count: %u\n", signature_count);
  PrintSignatureEntries(path);
  printf("additional blocks: %s\n", has_blocks ? "yes" : "no");
  if (has_blocks) {
    printf("additional blocks offset: %u\n", blocks_offset);
    printf("additional block count: %u\n", block_count);
  }
  // Zeroed before reading; a missing or unreadable block is not an error, and info still exits 0
  // without freeing anything.
  ProductInfo info = {};
  if (read_product_info_block(path, &info) != 0) {
    printf("product information: none\n");
    return kExitSuccess;
  }
  printf("channel: %s\nversion: %s\n", info.channel, info.version);
  free_product_info(&info);
  return kExitSuccess;
}

int RunRefresh(const Arguments& args) {
  const Command& command = CommandNamed("refresh");
  if (args.operands.size() != 1) return UsageError(command, "one archive");
  // Unlike create, refresh has no defaults, so the "" fallbacks below are never used.
  if (!args.Has('c') || !args.Has('V')) return UsageError(command, "-c and -V are required");
  const char* channel = args.Get('c', "");
  const char* version = args.Get('V', "");
  if (!ProductInfoFits(channel, version)) {
    return UsageError(command, "channel or version too long");
  }
  ProductInfo info = {const_cast<char*>(channel), const_cast<char*>(version)};
  // The archive is rewritten in place; any nonzero result from the library ends with status 1.
  if (refresh_product_info(args.operands[0].c_str(), &info) != 0) {
    return Fail("could not refresh " + args.operands[0]);
  }
  return kExitSuccess;
}

// Turns CheckArchiveProduct's result into a line of text; codes without a case still print as
// "refused", and the caller shows the number.
const char* CheckOutcome(int rv) {
  switch (rv) {
    case OK:
      return "accepted";
    case ERR_PRODUCT_INFO:
      return "refused: the archive has no readable product information";
    case ERR_CHANNEL_MISMATCH:
      return "refused: the archive's channel is not accepted";
    case ERR_VERSION_DOWNGRADE:
      return "refused: the archive's version is lower than the application's";
    default:
      return "refused";
  }
}

int RunCheck(const Arguments& args) {
  const Command& command = CommandNamed("check");
  if (args.operands.size() != 1) return UsageError(command, "one archive");
  if (!args.Has('V')) return UsageError(command, "-V is required");
  const char* path = args.operands[0].c_str();
  if (!OpenOrReport(path)) return kExitFailure;
  ArchiveExtractor extractor;
  if (extractor.OpenArchive(path) != OK) return Fail(std::string("cannot open ") + path);
  // Without -c the channel list passed is null, which the help describes as accepting any channel;
  // -V is present by the check above.
  int rv = CheckArchiveProduct(&extractor, args.Get('c', nullptr), args.Get('V', ""));
  // The raw code follows the text so that refusals sharing the plain "refused" wording can still
  // be told apart.
  printf("%s (%d)\n", CheckOutcome(rv), rv);
  return rv == OK ? kExitSuccess : kExitFailure;
}

// A public key from a .pub file or from the text itself. False when
// neither holds a key.
bool ReadPublicKey(const std::string& argument, unsigned char key[KAB_PUBLIC_KEY_SIZE]) {
  // An argument naming a readable file is read as a key file whose text must hold the key; it is
  // then not also tried as base64 text.
  std::ifstream file(argument);
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    return kab_key_from_base64(text.str().c_str(), key) == 0;
  }
  return kab_key_from_base64(argument.c_str(), key) == 0;
}

int RunVerify(const Arguments& args) {
  const Command& command = CommandNamed("verify");
  if (args.operands.size() < 2) return UsageError(command, "an archive and at least one key");
  // One slot per key operand; every key is parsed before the archive is opened, so a bad key is a
  // usage error (status 2) even if the archive is missing.
  std::vector<std::array<unsigned char, KAB_PUBLIC_KEY_SIZE>> keys(args.operands.size() - 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!ReadPublicKey(args.operands[i + 1], keys[i].data())) {
      return UsageError(command, "not a public key: " + args.operands[i + 1]);
    }
  }
  const char* path = args.operands[0].c_str();
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(std::string("cannot open ") + path + ": " + strerror(errno));
  bool any = false;
  for (const auto& key : keys) {
    // Views one key as the one-element array of keys that kab_check_signatures takes, with a count
    // of 1, so each printed line reports that key alone.
    const auto* trusted = reinterpret_cast<const unsigned char(*)[KAB_PUBLIC_KEY_SIZE]>(key.data());
    KabSignatureCheck check = kab_check_signatures(fd.get(), trusted, 1, nullptr);
    char text[KAB_KEY_TEXT_SIZE];
    kab_key_to_base64(key.data(), text);
    if (check == KAB_SIGNATURE_VALID) {
      printf("%s: signed\n", text);
      any = true;
    } else {
      printf("%s: not signed (%s)\n", text, kab_signature_check_text(check));
    }
  }
  // Status 0 needs only one key to have signed; the other keys still print their "not signed"
  // lines.
  return any ? kExitSuccess : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // No command given: the summary goes to stderr and the status is 2.
  if (argc < 2) {
    fputs(kToolHelp, stderr);
    return kExitUsage;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    // The full usage: the summary, then every command's details.
    fputs(kToolHelp, stdout);
    for (const Command& command : kCommands) printf("\n%s", command.help);
    return kExitSuccess;
  }
  // Recognized only as the first argument; after a command name it is an unknown option.
  if (strcmp(argv[1], "--version") == 0) {
    printf("kab %s\n", ZAV_VERSION);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (strcmp(argv[1], command.name) != 0) continue;
    Arguments args;
    // argv + 2 skips the program and command names, so the parser sees options and operands from
    // index 0.
    int status = ParseArguments(command, argc - 2, argv + 2, &args);
    if (status >= 0) return status;
    return command.run(args);
  }
  // The first argument decides the wording: one starting with '-' is called an option, anything
  // else a command.
  tools::PrintMessage(
      "kab", std::string(argv[1][0] == '-' ? "unknown option " : "unknown command ") + argv[1]);
  fputs(kToolHelp, stderr);
  return kExitUsage;
}
