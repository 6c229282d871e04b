#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace CANCore {

/// One value for the text formatter: a text, a signed or unsigned integer, or a double.
class FormatArg {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double>;

  FormatArg(std::string s) : value_(std::move(s)) {}
  FormatArg(std::string_view s) : value_(std::string(s)) {}
  FormatArg(const char* s) : value_(std::string(s ? s : "")) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>)
      value_ = static_cast<std::int64_t>(v);
    else
      value_ = static_cast<std::uint64_t>(v);
  }
  template <std::floating_point T>
  FormatArg(T v) : value_(static_cast<double>(v)) {}

  const Value& value() const noexcept { return value_; }

 private:
  Value value_;
};

/// Localised texts through GNU gettext. Each module owns one text domain named like its bundle
/// ("Rundle_CANCore", "PellixKit_PellixBroker", ...); the English text is the key. A domain's
/// catalogues (`<folder>/<lang>/LC_MESSAGES/<domain>.mo`) are looked for once per process in
/// `searchFolders()` order; without a catalogue the English text stands. Texts with values are
/// looked up, then filled in by our own formatter, which knows only
/// `%@ %d %lld %u %llu %x %X %02X %04X %08X %.Nf %%` and their positional forms (`%1$@`); a
/// translation whose specifiers differ from its key's is not used. Numbers are always written in
/// the "C" locale. Every function may be called from any thread.
///
/// The program decides the language: its `main` calls `setlocale(LC_ALL, "")` (Qt does it itself).
class CANLocalization {
 public:
  /// Candidate folders, in search order: the installed catalogues' folder relative to the
  /// executable's folder (`<exe dir>/../share/locale`, so a relocated install finds its own), the
  /// compiled-in install prefix's share/locale, the executable's folder + "/locale", the folder of
  /// the binary holding this code + "/locale".
  static std::vector<std::filesystem::path> searchFolders();
  /// The first of `folders` that holds a catalogue of `domain` in any language, or absent.
  static std::optional<std::filesystem::path> findCatalogues(std::string_view domain,
                                                             const std::vector<std::filesystem::path>& folders);
  /// The folder the domain's catalogues are read from (searched on first use), or absent.
  static std::optional<std::filesystem::path> resourceFolder(std::string_view domain);
  /// Fixes the domain's catalogue folder instead of searching (hosts and tests); absent: no
  /// catalogue, English only. Later calls replace earlier ones.
  static void bindDomain(std::string_view domain, std::optional<std::filesystem::path> folder);

  /// The translation of `english`, or `english`.
  static std::string text(std::string_view domain, std::string_view english);
  /// The translation of a counted text (`dngettext`): `singular` for a count of one in English.
  static std::string plural(std::string_view domain, std::string_view singular, std::string_view plural,
                            std::uint64_t count);

  /// Looks `englishFormat` up, checks the translation's specifiers, and fills in `args`.
  static std::string formatArgs(std::string_view domain, std::string_view englishFormat,
                                std::span<const FormatArg> args);
  /// The counted form of `formatArgs`. A translated form may leave out values but may use only
  /// specifiers (index and type) that the English forms have.
  static std::string formatPluralArgs(std::string_view domain, std::string_view singular, std::string_view plural,
                                      std::uint64_t count, std::span<const FormatArg> args);

  template <class... Args>
  static std::string format(std::string_view domain, std::string_view englishFormat, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(std::int64_t{0})};
    return formatArgs(domain, englishFormat, std::span<const FormatArg>(list, sizeof...(Args)));
  }
  template <class... Args>
  static std::string formatPlural(std::string_view domain, std::string_view singular, std::string_view plural,
                                  std::uint64_t count, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(std::int64_t{0})};
    return formatPluralArgs(domain, singular, plural, count, std::span<const FormatArg>(list, sizeof...(Args)));
  }

  /// The formatter alone, no look-up. Unknown specifiers are copied as they stand; a missing
  /// value gives an empty field; a value of another type is written as its own type.
  static std::string fillArgs(std::string_view format, std::span<const FormatArg> args);
  template <class... Args>
  static std::string fill(std::string_view format, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(std::int64_t{0})};
    return fillArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
  }

  /// Whether `translation` uses exactly the specifiers of `key` (same value index and same
  /// specifier; positional and sequential forms may be mixed), and no unknown one.
  static bool specifiersMatch(std::string_view key, std::string_view translation);
};

/// Shorter spelling: `CANCore::Localization::text(domain, english)`.
using Localization = CANLocalization;

}  // namespace CANCore
