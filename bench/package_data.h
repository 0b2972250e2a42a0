// A package database generated from a fixed seed, shaped like the package
// lists of a Linux distribution, for the SQL benchmarks that compare the
// engine with SQLite on data of the kind users bring:
//
//   packages  63,601 rows: a text id (26 characters, like the engine's
//             generated ids, ascending in load order), eight text columns
//             (name 10-30 characters and unique, version, section from 50
//             values, priority from 5, maintainer from 2,252, description of
//             46 characters on average, source, arch from 3) and four int
//             columns (installed_size, 2.5% NULL; size; essential; popcon)
//   depends   318,797 rows: pkg (the id of a package), dep (a package or
//             virtual package name drawn with a Zipf law over 72,000 names,
//             about 42,500 distinct; the most common one in 8.5% of the
//             rows), kind (8 values, "Depends" in most rows)
//   files     116,232 rows: pkg (the id of a package), path, size
//
// Packages come in source families: a stem ("frobz") gives one to eight
// packages ("frobz", "libfrobz2", "libfrobz-dev", "frobz-doc", ...) that
// share its source name, maintainer and, mostly, section. A package's rows
// in depends and files follow it in load order, as when a package list is
// read file by file. Names and dep values are lower-case ASCII, so that
// every collation orders them alike; maintainers have capitals.
//
// `PackageData::generate()` is deterministic: the same rows on every run
// and every machine (no library distribution is used). The data is plain
// values and owns all its texts.
#ifndef VORLAKDB_BENCH_PACKAGE_DATA_H_
#define VORLAKDB_BENCH_PACKAGE_DATA_H_

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "splitmix.h"

namespace vorlakdb::bench {

inline constexpr size_t kPackages = 63'601;
inline constexpr size_t kDepends = 318'797;
inline constexpr size_t kFiles = 116'232;
inline constexpr size_t kMaintainers = 2'252;
inline constexpr size_t kDepNames = 72'000;

using PkgRng = SplitMix64;

// Ranks 0 .. n - 1 drawn with probability proportional to 1 / (rank + 1)^s.
class ZipfSampler {
 public:
  ZipfSampler(size_t n, double s) : cumulative_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      sum += 1.0 / std::pow(static_cast<double>(i + 1), s);
      cumulative_[i] = sum;
    }
  }
  size_t draw(PkgRng& rng) const {
    const double at = rng.unit() * cumulative_.back();
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), at);
    return std::min(static_cast<size_t>(it - cumulative_.begin()), cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

struct Package {
  std::string id;
  std::string name, version, section, priority, maintainer, description, source, arch;
  std::optional<int64_t> installed_size;
  int64_t size = 0;
  int64_t essential = 0;
  int64_t popcon = 0;
};

struct Depend {
  uint32_t pkg = 0;  // index into `packages`
  std::string dep;
  const char* kind = "";
};

struct PackageFile {
  uint32_t pkg = 0;  // index into `packages`
  std::string path;
  int64_t size = 0;
};

namespace package_detail {

inline constexpr const char* kOnsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "j",  "k",  "l",  "m",
                                          "n",  "p",  "r",  "s",  "t",  "v",  "w",  "x",  "z",  "br",
                                          "ch", "cl", "cr", "dr", "fl", "gl", "gr", "kr", "pl", "pr",
                                          "sh", "sk", "sl", "sn", "sp", "st", "th", "tr", "qu", "ph"};
inline constexpr const char* kVowels[] = {"a", "e", "i", "o", "u", "y", "ai", "ea", "io", "ou", "ee", "au"};
inline constexpr const char* kCodas[] = {"", "", "", "", "n", "r", "s", "t", "x", "l", "m", "ck", "ng", "rd"};

// Sections by popularity; package-name conventions pick some of them
// directly (see `section_for`).
inline constexpr const char* kSections[] = {
    "libs",        "devel",           "utils",         "python",       "misc",         "perl",
    "net",         "doc",             "admin",         "x11",          "science",      "games",
    "graphics",    "text",            "web",           "sound",        "golang",       "javascript",
    "gnu-r",       "ruby",            "fonts",         "libdevel",     "java",         "math",
    "kernel",      "video",           "database",      "editors",      "interpreters", "mail",
    "haskell",     "rust",            "ocaml",         "gnome",        "kde",          "xfce",
    "httpd",       "shells",          "vcs",           "embedded",     "electronics",  "hamradio",
    "localization", "introspection",  "tex",           "lisp",         "php",          "metapackages",
    "contrib/games", "non-free/misc"};
static_assert(std::size(kSections) == 50);

inline constexpr const char* kWords[] = {
    "library",  "tool",       "utility",  "data",     "files",    "for",      "the",       "and",
    "of",       "a",          "simple",   "fast",     "small",    "GNU",      "Python",    "Perl",
    "module",   "bindings",   "support",  "parser",   "server",   "client",   "daemon",    "interface",
    "graphical", "command",   "line",     "program",  "viewer",   "editor",   "manager",   "documentation",
    "development", "headers", "runtime",  "plugin",   "extension", "network", "protocol",  "format",
    "image",    "audio",      "video",    "text",     "terminal", "system",   "kernel",    "driver",
    "shared",   "static",     "test",     "suite",    "framework", "toolkit", "engine",    "game",
    "scientific", "numerical", "analysis", "access",  "file",     "compression", "archive", "backend",
    "frontend", "web",        "HTTP",     "XML",      "JSON",     "database", "SQL",       "secure",
    "crypto",   "cross-platform", "lightweight", "modern", "portable", "implementation", "reader",
    "writer"};

inline constexpr const char* kFirstNames[] = {
    "Anna",   "Bas",     "Carlos", "Dmitry", "Elena",  "Felix",  "Gunnar",  "Hana",   "Ivan",    "Jonas",
    "Karin",  "Lars",    "Maria",  "Nils",   "Olga",   "Pierre", "Qiang",   "Rosa",   "Sven",    "Tomasz",
    "Ulrike", "Vincent", "Wei",    "Xavier", "Yuki",   "Zofia",  "Andreas", "Bruno",  "Chris",   "Daniel",
    "Emilio", "Frank",   "Gilles", "Helmut", "Ingrid", "Jakub",  "Kai",     "Laura",  "Mattia",  "Noah",
    "Oscar",  "Paul",    "Rafael", "Sandro", "Timo",   "Ugo",    "Viktor",  "Walter", "Yannick", "Zhang"};
inline constexpr const char* kLastNames[] = {
    "Andersen", "Bauer",   "Costa",   "Dubois",  "Eriksson", "Fischer", "Garcia",   "Hansen",  "Ivanov",
    "Jensen",   "Kowalski", "Larsen", "Moreau",  "Nakamura", "Olsen",  "Petrov",   "Quinn",   "Rossi",
    "Schmidt",  "Tanaka",  "Urban",   "Vogel",   "Weber",    "Xu",     "Yilmaz",   "Zimmer",  "Berger",
    "Conti",    "Dahl",    "Engel",   "Ferrari", "Gruber",   "Horvat", "Keller",   "Lindqvist", "Meyer",
    "Novak",    "Oliveira", "Pereira", "Richter", "Santos",  "Torres", "Varga",    "Wagner",  "Young",
    "Zeller",   "Brandt",  "Claes",   "Doyle",   "Fontaine", "Haas",   "Jovanovic", "Kraus",  "Lambert",
    "Marino",   "Nilsson", "Ortega",  "Pohl",    "Ricci",    "Strand"};
inline constexpr const char* kTeams[] = {
    "Python",  "Perl",   "Go Packaging", "JavaScript", "R Packages", "Ruby", "Fonts",   "Science",  "Games",
    "Rust",    "Haskell", "OCaml",       "GNOME",      "KDE",        "Xfce", "Multimedia", "Java",  "TeX",
    "PHP PEAR", "Med",   "Astro",        "Electronics", "Hamradio",  "Lisp", "Mail",    "Printing", "X Strike Force",
    "Cloud",   "Security", "Qt"};

inline constexpr const char* kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A 26-character id like the ones the engine generates: ten characters of
// a millisecond time that grows with `n`, then sixteen random ones.
inline std::string package_id(size_t n, PkgRng& rng) {
  std::string id(26, '0');
  uint64_t time = 1'700'000'000'000ull + static_cast<uint64_t>(n) * 3;
  for (int i = 9; i >= 0; --i) {
    id[static_cast<size_t>(i)] = kCrockford[time & 31];
    time >>= 5;
  }
  for (size_t i = 10; i < 26; ++i) id[i] = kCrockford[rng.below(32)];
  return id;
}

inline std::string make_stem(PkgRng& rng) {
  std::string stem;
  const size_t syllables = 2 + rng.below(3);
  for (size_t s = 0; s < syllables; ++s) {
    stem += kOnsets[rng.below(std::size(kOnsets))];
    stem += kVowels[rng.below(std::size(kVowels))];
    stem += kCodas[rng.below(std::size(kCodas))];
  }
  return stem;
}

// The name of member `k` of stem's family: the first one by the family's
// kind, the others by the usual suffixes.
inline std::string member_name(const std::string& stem, size_t k, PkgRng& rng) {
  if (k == 0) {
    const double u = rng.unit();
    if (u < 0.55) return stem;
    if (u < 0.78) return "lib" + stem + std::to_string(rng.below(10));
    if (u < 0.84) return "python3-" + stem;
    if (u < 0.88) return "golang-" + stem + "-dev";
    if (u < 0.92) return "node-" + stem;
    if (u < 0.95) return "r-cran-" + stem;
    if (u < 0.97) return "ruby-" + stem;
    return "fonts-" + stem;
  }
  static constexpr const char* kMembers[] = {"lib%-dev", "%-doc",     "%-data",    "%-common",
                                             "%-utils",  "python3-%", "lib%-perl", "%-tools"};
  const std::string pattern = kMembers[(k - 1 + rng.below(2)) % std::size(kMembers)];
  const size_t at = pattern.find('%');
  return pattern.substr(0, at) + stem + pattern.substr(at + 1);
}

inline bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
inline bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline std::string section_for(const std::string& name, const std::string& family_section) {
  if (starts_with(name, "lib") && ends_with(name, "-dev")) return "libdevel";
  if (starts_with(name, "lib") && ends_with(name, "-perl")) return "perl";
  if (starts_with(name, "lib")) return "libs";
  if (ends_with(name, "-doc")) return "doc";
  if (starts_with(name, "python3-")) return "python";
  if (starts_with(name, "golang-")) return "golang";
  if (starts_with(name, "node-")) return "javascript";
  if (starts_with(name, "r-cran-")) return "gnu-r";
  if (starts_with(name, "ruby-")) return "ruby";
  if (starts_with(name, "fonts-")) return "fonts";
  return family_section;
}

inline std::string make_version(PkgRng& rng) {
  std::string v;
  if (rng.chance(0.05)) v += std::to_string(1 + rng.below(3)) + ":";
  v += std::to_string(rng.below(20)) + "." + std::to_string(rng.below(30));
  if (rng.chance(0.5)) v += "." + std::to_string(rng.below(20));
  if (rng.chance(0.10)) v += "+dfsg";
  if (rng.chance(0.02)) v += "~rc" + std::to_string(1 + rng.below(4));
  if (rng.chance(0.9)) v += "-" + std::to_string(1 + rng.below(12));
  if (rng.chance(0.05)) v += "+deb12u" + std::to_string(1 + rng.below(6));
  if (rng.chance(0.03)) v += "+b" + std::to_string(1 + rng.below(3));
  return v;
}

// 20 to 72 characters, 46 on average.
inline std::string make_description(PkgRng& rng) {
  const size_t target = 20 + rng.below(53);
  std::string d;
  while (d.size() < target) {
    if (!d.empty()) d.push_back(' ');
    d += kWords[rng.below(std::size(kWords))];
  }
  d.resize(target);
  while (!d.empty() && d.back() == ' ') d.pop_back();
  if (d[0] >= 'a' && d[0] <= 'z') d[0] = static_cast<char>(d[0] - 'a' + 'A');
  return d;
}

inline std::vector<std::string> make_maintainers(PkgRng& rng) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const char* team : kTeams) {
    std::string mail;
    for (const char* c = team; *c != 0; ++c) {
      mail.push_back(*c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    }
    out.push_back(std::string("Debian ") + team + " Team <" + mail + "-team@lists.debian.org>");
    seen.insert(out.back());
  }
  static constexpr const char* kDomains[] = {"debian.org", "example.org", "mail.example.com", "users.example.net"};
  while (out.size() < kMaintainers) {
    const std::string first = kFirstNames[rng.below(std::size(kFirstNames))];
    const std::string last = kLastNames[rng.below(std::size(kLastNames))];
    std::string initial;
    if (rng.chance(0.3)) initial = std::string(1, static_cast<char>('A' + rng.below(26))) + ". ";
    std::string mail = first + "." + last;
    for (char& c : mail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string m = first + " " + initial + last + " <" + mail + "@" + kDomains[rng.below(std::size(kDomains))] + ">";
    if (seen.insert(m).second) out.push_back(std::move(m));
  }
  // Teams at the front get the most packages; shuffle the people behind them.
  for (size_t i = out.size() - 1; i > std::size(kTeams); --i) {
    std::swap(out[i], out[std::size(kTeams) + rng.below(i - std::size(kTeams) + 1)]);
  }
  return out;
}

inline const char* make_kind(PkgRng& rng) {
  const double u = rng.unit();
  if (u < 0.62) return "Depends";
  if (u < 0.70) return "Recommends";
  if (u < 0.79) return "Suggests";
  if (u < 0.81) return "Pre-Depends";
  if (u < 0.88) return "Breaks";
  if (u < 0.92) return "Conflicts";
  if (u < 0.98) return "Replaces";
  return "Provides";
}

inline std::string make_path(const Package& p, const std::string& stem, size_t k, PkgRng& rng) {
  switch (k % 7) {
    case 0: return "/usr/share/doc/" + p.name + "/copyright";
    case 1: return "/usr/share/doc/" + p.name + "/changelog.Debian.gz";
    case 2: return "/usr/bin/" + stem + (k > 7 ? "-" + std::to_string(k) : "");
    case 3: return "/usr/lib/x86_64-linux-gnu/lib" + stem + ".so." + std::to_string(1 + rng.below(9));
    case 4: return "/usr/share/man/man1/" + stem + std::to_string(k) + ".1.gz";
    case 5: return "/usr/share/" + stem + "/" + kWords[rng.below(std::size(kWords))] + std::to_string(k) + ".dat";
    default: return "/usr/include/" + stem + "/" + kWords[rng.below(std::size(kWords))] + ".h";
  }
}

// Spreads `total` rows over `n` packages, skewed: a few packages get many.
inline std::vector<uint32_t> skewed_counts(size_t n, size_t total, double skew, PkgRng& rng) {
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  for (size_t i = n - 1; i > 0; --i) std::swap(order[i], order[rng.below(i + 1)]);
  std::vector<uint32_t> counts(n, 0);
  for (size_t r = 0; r < total; ++r) {
    const size_t at = static_cast<size_t>(static_cast<double>(n) * std::pow(rng.unit(), skew));
    ++counts[order[std::min(at, n - 1)]];
  }
  return counts;
}

}  // namespace package_detail

struct PackageData {
  std::vector<Package> packages;
  std::vector<Depend> depends;
  std::vector<PackageFile> files;

  static PackageData generate() {
    using namespace package_detail;
    PkgRng rng{20261217};
    PackageData d;
    d.packages.reserve(kPackages);
    std::vector<std::string> maintainers = make_maintainers(rng);
    const ZipfSampler maintainer_rank(kMaintainers, 1.0);
    const ZipfSampler section_rank(std::size(kSections), 1.0);
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> stems;
    std::vector<std::string> package_stems;
    size_t families = 0;
    while (d.packages.size() < kPackages) {
      std::string stem = make_stem(rng);
      if (!stems.insert(stem).second) continue;
      // Every maintainer has a family of their own before the skewed draws.
      const std::string& maintainer =
          maintainers[families < kMaintainers ? families : maintainer_rank.draw(rng)];
      const std::string family_section = kSections[section_rank.draw(rng)];
      ++families;
      const double u = rng.unit();
      const size_t members = u < 0.55 ? 1 : u < 0.75 ? 2 : u < 0.87 ? 3 : 4 + rng.below(5);
      for (size_t k = 0; k < members && d.packages.size() < kPackages; ++k) {
        std::string name = member_name(stem, k, rng);
        if (name.size() < 10) name += "-" + std::string(kWords[rng.below(16)]) + std::to_string(rng.below(10));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.size() > 30 || !names.insert(name).second) continue;
        Package p;
        p.id = package_id(d.packages.size(), rng);
        p.name = std::move(name);
        p.version = make_version(rng);
        p.section = section_for(p.name, family_section);
        const double pr = rng.unit();
        p.priority = pr < 0.88 ? "optional" : pr < 0.93 ? "extra" : pr < 0.96 ? "standard" : pr < 0.98 ? "important"
                                                                                                       : "required";
        p.maintainer = maintainer;
        p.description = make_description(rng);
        p.source = stem;
        const bool arch_all = ends_with(p.name, "-doc") || ends_with(p.name, "-data") ||
                              ends_with(p.name, "-common") || rng.chance(0.3);
        p.arch = arch_all ? "all" : rng.chance(0.02) ? "i386" : "amd64";
        if (!rng.chance(0.025)) p.installed_size = static_cast<int64_t>(std::exp(rng.unit() * 11.0)) + 1;
        p.size = static_cast<int64_t>(std::exp(rng.unit() * 14.0)) + 700;
        p.essential = p.priority == "required" && rng.chance(0.4) ? 1 : 0;
        p.popcon = static_cast<int64_t>(std::exp(rng.unit() * rng.unit() * 12.0)) - 1;
        d.packages.push_back(std::move(p));
        package_stems.push_back(stem);
      }
    }

    // The names a dependency can point at: every package, and virtual
    // names besides; shuffled, the position is the Zipf rank.
    std::vector<std::string> dep_names;
    dep_names.reserve(kDepNames);
    for (const Package& p : d.packages) dep_names.push_back(p.name);
    static constexpr const char* kVirtual[] = {"-abi-", "-api-", "-provider", "-backend", "-interface"};
    while (dep_names.size() < kDepNames) {
      std::string v = make_stem(rng) + kVirtual[rng.below(std::size(kVirtual))];
      if (v.back() == '-') v += std::to_string(rng.below(100));
      if (names.insert(v).second) dep_names.push_back(std::move(v));
    }
    for (size_t i = dep_names.size() - 1; i > 0; --i) std::swap(dep_names[i], dep_names[rng.below(i + 1)]);
    const ZipfSampler dep_rank(kDepNames, 1.0);

    const std::vector<uint32_t> dep_counts = skewed_counts(kPackages, kDepends, 1.6, rng);
    const std::vector<uint32_t> file_counts = skewed_counts(kPackages, kFiles, 2.0, rng);
    d.depends.reserve(kDepends);
    d.files.reserve(kFiles);
    for (uint32_t p = 0; p < kPackages; ++p) {
      for (uint32_t k = 0; k < dep_counts[p]; ++k) {
        std::string dep = dep_names[dep_rank.draw(rng)];
        if (dep == d.packages[p].name) dep = dep_names[dep_rank.draw(rng)];
        d.depends.push_back(Depend{p, std::move(dep), make_kind(rng)});
      }
      for (uint32_t k = 0; k < file_counts[p]; ++k) {
        d.files.push_back(PackageFile{p, make_path(d.packages[p], package_stems[p], k, rng),
                                      static_cast<int64_t>(std::exp(rng.unit() * 16.0))});
      }
    }
    return d;
  }
};

}  // namespace vorlakdb::bench

#endif  // VORLAKDB_BENCH_PACKAGE_DATA_H_
