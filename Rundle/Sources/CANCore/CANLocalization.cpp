/*
 * Looks up English texts in gettext catalogues and fills their placeholders with values. A
 * domain's catalogue folder is searched for on first use, and the answer, found or not, is kept in
 * a registry guarded by one mutex. Formats are parsed into literal pieces and specifiers, then
 * rendered with the arguments. A translated format is used only if its specifiers agree with the
 * English ones; otherwise the English format is rendered, so a bad catalogue entry cannot ask for
 * values the caller did not plan for.
 */
#include "CANCore/CANLocalization.h"

#include <dlfcn.h>
#include <libintl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "Concurrency/Immortal.h"

#ifndef PELLIX_LOCALE_DIR
#define PELLIX_LOCALE_DIR "/usr/local/share/locale"
#endif
// The installed catalogues' folder relative to the installed programs' folder.
#ifndef PELLIX_LOCALE_DIR_FROM_BINDIR
#define PELLIX_LOCALE_DIR_FROM_BINDIR "../share/locale"
#endif

namespace CANCore {

namespace {

namespace fs = std::filesystem;

// ---- Formatter ---------------------------------------------------------------------------

// One piece of a format: literal text, or a specifier that takes the value at `index`.
struct Piece {
  // This view and `conversion` point into the parsed format or a string constant, so the format
  // text must outlive the pieces.
  std::string_view literal;
  bool isSpecifier = false;
  std::size_t index = 0;
  std::string_view conversion;  // "@", "d", "lld", "u", "llu", "x", "X", "02X", "04X", "08X", ".Nf"
};

struct ParsedFormat {
  std::vector<Piece> pieces;
  bool valid = true;  // false when a specifier is not one we know
};

// Reads the conversion after '%' (and after a positional "N$"); its length, or 0 when unknown.
std::size_t conversionLength(std::string_view s) {
  static constexpr std::string_view fixed[] = {"lld", "llu", "02X", "04X", "08X", "@", "d", "u", "x", "X"};
  for (std::string_view c : fixed)
    if (s.starts_with(c)) return c.size();
  // Accepts one to three digits between the dot and the 'f': ".2f" gives 3, while ".f" is unknown.
  if (s.size() >= 3 && s[0] == '.') {
    std::size_t i = 1;
    while (i < s.size() && i <= 3 && s[i] >= '0' && s[i] <= '9') ++i;
    if (i > 1 && i < s.size() && s[i] == 'f') return i + 1;
  }
  return 0;
}

Piece literalPiece(std::string_view text) {
  Piece piece;
  piece.literal = text;
  return piece;
}

// "%2$@ of %1$d%%" becomes value 1 as "@", the literal " of ", value 0 as "d" and the literal "%".
ParsedFormat parseFormat(std::string_view format) {
  ParsedFormat parsed;
  // Advanced only by specifiers without a position, so in "%2$@ %d" the second one takes value 0.
  std::size_t sequential = 0;
  std::size_t literalStart = 0;
  std::size_t i = 0;
  // Emits the text since the last piece, or nothing if there is none. It does not move
  // `literalStart`; the code that consumes a specifier must do that, or the text would be emitted
  // again.
  auto flushLiteral = [&](std::size_t end) {
    if (end > literalStart) parsed.pieces.push_back(literalPiece(format.substr(literalStart, end - literalStart)));
  };
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    flushLiteral(i);
    const std::size_t start = i;
    ++i;
    if (i < format.size() && format[i] == '%') {
      // The literal is the second '%' itself, so the piece can remain a view of the format.
      parsed.pieces.push_back(literalPiece(format.substr(i, 1)));
      ++i;
      literalStart = i;
      continue;
    }
    // Optional position "N$".
    std::optional<std::size_t> position;
    std::size_t j = i;
    std::size_t number = 0;
    // At most four digits are read, which bounds the number. If no '$' follows, `i` has not moved
    // and the digits are read again as part of the conversion, as in "%02X".
    while (j < format.size() && format[j] >= '0' && format[j] <= '9' && j - i < 4) {
      number = number * 10 + static_cast<std::size_t>(format[j] - '0');
      ++j;
    }
    if (j > i && j < format.size() && format[j] == '$' && number >= 1) {
      position = number - 1;
      i = j + 1;
    }
    const std::size_t length = conversionLength(format.substr(i));
    if (length == 0) {
      // Scanning resumes right after the '%', which becomes the start of the next literal. "50%
      // off" therefore renders unchanged, but the format is marked invalid and cannot pass a
      // specifier comparison.
      parsed.valid = false;
      // Keep what we could not read as literal text.
      literalStart = start;
      i = start + 1;
      continue;
    }
    Piece piece;
    piece.isSpecifier = true;
    piece.index = position ? *position : sequential++;
    piece.conversion = format.substr(i, length);
    parsed.pieces.push_back(piece);
    i += length;
    literalStart = i;
  }
  flushLiteral(format.size());
  return parsed;
}

using SpecifierSet = std::set<std::pair<std::size_t, std::string_view>>;

// Order and repetition do not matter in a set: "%@ %d" and "%2$d %1$@" both give value 0 as "@"
// and value 1 as "d". The entries are views into the parsed text.
std::optional<SpecifierSet> specifierSet(const ParsedFormat& parsed) {
  if (!parsed.valid) return std::nullopt;
  SpecifierSet set;
  for (const Piece& p : parsed.pieces)
    if (p.isSpecifier) set.emplace(p.index, p.conversion);
  return set;
}

template <class T>
void appendNumber(std::string& out, T value) {
  char buffer[32];
  // Without a format argument, a double is written in the shortest form that reads back to the
  // same value, independent of the locale.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendHex(std::string& out, std::uint64_t value, bool upper, std::size_t minDigits) {
  char buffer[16];
  std::size_t n = 0;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    buffer[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (std::size_t k = n; k < minDigits; ++k) out.push_back('0');
  while (n > 0) out.push_back(buffer[--n]);
}

void appendFixed(std::string& out, double value, int precision) {
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  // The buffer holds the 309 integer digits of the largest double, but a precision such as 999
  // does not fit. The value is then written in its shortest form, so 1.5 gives "1.5" and not
  // nothing.
  if (result.ec == std::errc{}) {
    out.append(buffer, result.ptr);
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
}

// A negative signed value given to an unsigned conversion is shown as its bit pattern: 32 bits
// when it fits a 32-bit int (as printf shows an int), else 64 bits.
std::uint64_t asUnsigned(std::int64_t v, bool longLong) {
  // For example, -1 gives 4294967295 under "u" but 18446744073709551615 under "llu".
  if (v < 0 && !longLong && v >= INT32_MIN) return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
  return static_cast<std::uint64_t>(v);
}

// The type the value holds matters more than the conversion, so a mismatch still prints: a string
// is copied under any conversion, and a double without an 'f' conversion is written in its
// shortest form. The closing `std::get` calls rely on the earlier tests having ruled out the other
// types.
void appendValue(std::string& out, std::string_view conversion, const FormatArg::Value& value) {
  const char kind = conversion.back();
  if (kind == 'f') {
    int precision = 0;
    // Reads the digits between the dot and the 'f', so ".2f" gives 2.
    std::from_chars(conversion.data() + 1, conversion.data() + conversion.size() - 1, precision);
    if (const double* d = std::get_if<double>(&value)) return appendFixed(out, *d, precision);
    if (const auto* i = std::get_if<std::int64_t>(&value)) return appendFixed(out, static_cast<double>(*i), precision);
    if (const auto* u = std::get_if<std::uint64_t>(&value)) return appendFixed(out, static_cast<double>(*u), precision);
    out += std::get<std::string>(value);
    return;
  }
  if (const std::string* s = std::get_if<std::string>(&value)) {
    out += *s;
    return;
  }
  if (const double* d = std::get_if<double>(&value)) {
    appendNumber(out, *d);
    return;
  }
  const bool longLong = conversion.starts_with("ll");
  switch (kind) {
    case 'x':
    case 'X': {
      // Three-character conversions ending in 'X' are "02X", "04X" and "08X", so the second
      // character is the width. Plain "x" and "X" need just one digit.
      const std::size_t width = conversion.size() == 3 ? static_cast<std::size_t>(conversion[1] - '0') : 1;
      const std::uint64_t bits =
          std::holds_alternative<std::int64_t>(value) ? asUnsigned(std::get<std::int64_t>(value), longLong)
                                                      : std::get<std::uint64_t>(value);
      appendHex(out, bits, kind == 'X', width);
      return;
    }
    case 'u':
      if (const auto* i = std::get_if<std::int64_t>(&value))
        appendNumber(out, asUnsigned(*i, longLong));
      else
        appendNumber(out, std::get<std::uint64_t>(value));
      return;
    default:  // '@', 'd'
      if (const auto* i = std::get_if<std::int64_t>(&value))
        appendNumber(out, *i);
      else
        appendNumber(out, std::get<std::uint64_t>(value));
      return;
  }
}

std::string render(const ParsedFormat& parsed, std::span<const FormatArg> args) {
  std::string out;
  for (const Piece& p : parsed.pieces) {
    if (!p.isSpecifier) {
      out += p.literal;
    } else if (p.index < args.size()) {
      appendValue(out, p.conversion, args[p.index].value());
    }
  }
  return out;
}

// ---- Catalogue binding -------------------------------------------------------------------

// The domains bound so far and their catalogue folders. Any thread may describe an error while
// the process exits, so the registry is never destroyed.
struct Registry {
  std::mutex mutex;
  // A key without a folder means that the domain was searched for in vain or bound to none.
  // Keeping it avoids walking the folders again at every lookup.
  std::map<std::string, std::optional<fs::path>, std::less<>> domains;
};

Registry& theRegistry() {
  static Concurrency::Immortal<Registry> registry;
  return registry.get();
}

std::mutex& registryMutex() { return theRegistry().mutex; }

std::map<std::string, std::optional<fs::path>, std::less<>>& registry() { return theRegistry().domains; }

// The domain becomes a file name and a C string. A slash would lead into another folder, and an
// embedded NUL would cut the name short.
bool isUsableDomain(std::string_view domain) {
  return !domain.empty() && domain.find('/') == std::string_view::npos && domain.find('\0') == std::string_view::npos &&
         domain != "." && domain != "..";
}

// The caller must hold the registry mutex. Without a folder gettext is not told anything, but the
// registry entry makes `ensureBound` answer false, so lookups no longer reach gettext for this
// domain.
void bindLocked(const std::string& domain, const std::optional<fs::path>& folder) {
  if (folder) {
    bindtextdomain(domain.c_str(), folder->c_str());
    // Without this, gettext converts translations to the character set of the current locale,
    // while the callers compare and parse UTF-8.
    bind_textdomain_codeset(domain.c_str(), "UTF-8");
  }
  registry()[domain] = folder;
}

// Whether the domain has a catalogue folder; searches on first use.
bool ensureBound(std::string_view domain) {
  if (!isUsableDomain(domain)) return false;
  // Held during the folder search as well, so two threads cannot search for the same domain at
  // once. Code called from here must not take this mutex again, as `std::mutex` is not recursive.
  std::lock_guard lock(registryMutex());
  auto& domains = registry();
  if (auto it = domains.find(domain); it != domains.end()) return it->second.has_value();
  std::string name(domain);
  std::optional<fs::path> folder = CANLocalization::findCatalogues(domain, CANLocalization::searchFolders());
  bindLocked(name, folder);
  return folder.has_value();
}

fs::path executableFolder() {
  std::error_code ec;
  // On Linux this link names the running program. On failure the function returns an empty path,
  // which `searchFolders` checks for.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

fs::path libraryFolder() {
  Dl_info info{};
  // Asks the loader which binary contains this function: the shared library it was linked into, or
  // else the program itself.
  if (dladdr(reinterpret_cast<const void*>(&libraryFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  fs::path path = fs::weakly_canonical(fs::path(info.dli_fname), ec);
  if (ec) path = info.dli_fname;
  return path.parent_path();
}

}  // namespace

// The order sets the priority, since `findCatalogues` takes the first match: relative to the
// program, the built-in path, beside the program, beside the library. An unknown program folder
// must be skipped, because joining to an empty path would give one relative to the working
// directory.
std::vector<fs::path> CANLocalization::searchFolders() {
  std::vector<fs::path> folders;
  auto add = [&](fs::path p) {
    if (p.empty()) return;
    // Folders can coincide, for instance when this code is linked into the program and both
    // "locale" paths are the same.
    if (std::find(folders.begin(), folders.end(), p) == folders.end()) folders.push_back(std::move(p));
  };
  const fs::path exe = executableFolder();
  // An installed program finds the catalogues installed with it wherever the prefix was.
  if (!exe.empty()) add((exe / PELLIX_LOCALE_DIR_FROM_BINDIR).lexically_normal());
  add(fs::path(PELLIX_LOCALE_DIR));
  if (!exe.empty()) add(exe / "locale");
  if (fs::path lib = libraryFolder(); !lib.empty()) add(lib / "locale");
  return folders;
}

// Looks for <folder>/<language>/LC_MESSAGES/<domain>.mo. One language is enough, and the result is
// the folder above the languages, as `bindtextdomain` expects.
std::optional<fs::path> CANLocalization::findCatalogues(std::string_view domain, const std::vector<fs::path>& folders) {
  if (!isUsableDomain(domain)) return std::nullopt;
  const std::string file = std::string(domain) + ".mo";
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // The error-code overloads make a missing or unreadable folder a reason to try the next one
    // and not an exception.
    if (!fs::is_directory(folder, ec)) continue;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code fileEc;
      if (fs::is_regular_file(it->path() / "LC_MESSAGES" / file, fileEc)) return folder;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> CANLocalization::resourceFolder(std::string_view domain) {
  if (!ensureBound(domain)) return std::nullopt;
  // `ensureBound` has released the lock, so it is taken anew. `bindDomain` may have changed the
  // entry meanwhile, which is why its present value is returned.
  std::lock_guard lock(registryMutex());
  auto it = registry().find(domain);
  return it == registry().end() ? std::nullopt : it->second;
}

// Replaces an earlier search result or binding. Passing no folder makes the domain's texts come
// back in English.
void CANLocalization::bindDomain(std::string_view domain, std::optional<fs::path> folder) {
  if (!isUsableDomain(domain)) return;
  std::lock_guard lock(registryMutex());
  bindLocked(std::string(domain), folder);
}

std::string CANLocalization::text(std::string_view domain, std::string_view english) {
  // gettext answers an empty key with the catalogue's header, so empty text must not reach it.
  if (english.empty() || !ensureBound(domain)) return std::string(english);
  // The views need not end in NUL, so the C interface gets copies. `dgettext` may return the key
  // pointer itself; the result is copied while `key` still exists.
  const std::string name(domain);
  const std::string key(english);
  return dgettext(name.c_str(), key.c_str());
}

std::string CANLocalization::plural(std::string_view domain, std::string_view singular, std::string_view pluralText,
                                    std::uint64_t count) {
  // Without a catalogue the English rule applies: the singular for exactly 1, the plural for 0 and
  // everything else.
  if (singular.empty() || pluralText.empty() || !ensureBound(domain))
    return std::string(count == 1 ? singular : pluralText);
  const std::string name(domain);
  const std::string one(singular);
  const std::string other(pluralText);
  // Where unsigned long has 32 bits, a plain cast would turn 4294967297 into 1 and select the
  // singular.
  const unsigned long n = count > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(count);
  return dngettext(name.c_str(), one.c_str(), other.c_str(), n);
}

std::string CANLocalization::formatArgs(std::string_view domain, std::string_view englishFormat,
                                        std::span<const FormatArg> args) {
  const std::string translated = text(domain, englishFormat);
  // A translation may reorder values through positions but must use the same set of them with the
  // same conversions.
  if (translated != englishFormat && specifiersMatch(englishFormat, translated))
    return render(parseFormat(translated), args);
  return render(parseFormat(englishFormat), args);
}

std::string CANLocalization::formatPluralArgs(std::string_view domain, std::string_view singular,
                                              std::string_view pluralText, std::uint64_t count,
                                              std::span<const FormatArg> args) {
  const std::string_view english = count == 1 ? singular : pluralText;
  const std::string translated = plural(domain, singular, pluralText, count);
  if (translated != english) {
    auto one = specifierSet(parseFormat(singular));
    auto other = specifierSet(parseFormat(pluralText));
    const ParsedFormat parsedTranslation = parseFormat(translated);
    auto mine = specifierSet(parsedTranslation);
    if (one && other && mine) {
      // The translation may follow either English form, so specifiers from both are allowed and
      // some may be missing. With "one frame" and "%d frames", a translation with or without "%d"
      // is accepted, but "%@" is not.
      SpecifierSet allowed = *one;
      allowed.insert(other->begin(), other->end());
      // `std::includes` needs sorted ranges, which the sets provide.
      if (std::includes(allowed.begin(), allowed.end(), mine->begin(), mine->end()))
        return render(parsedTranslation, args);
    }
  }
  return render(parseFormat(english), args);
}

// No catalogue is consulted; the format is used as given.
std::string CANLocalization::fillArgs(std::string_view format, std::span<const FormatArg> args) {
  return render(parseFormat(format), args);
}

// An unknown specifier on either side gives false, even when both texts are identical.
bool CANLocalization::specifiersMatch(std::string_view key, std::string_view translation) {
  auto a = specifierSet(parseFormat(key));
  auto b = specifierSet(parseFormat(translation));
  return a && b && *a == *b;
}

}  // namespace CANCore
