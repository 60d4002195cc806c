// The update manifest and version order: outside input, read without the network.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/atualizacao.h"
#include "core/base/json.h"

namespace ondix::app {

namespace {

// The entries of `pre` are views into the parsed text, which must outlive the Version. An empty
// `pre` means a release.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros ("0" passes, "01" does not) and values over 64 bits, which from_chars
// reports as out of range.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Version> parse_version(std::string_view s) {
  // Build data is cut before the dash is looked for, so "1.2.3+a-b" is a release and not a
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(s.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto id = pre.substr(0, dot);
    if (id.empty() ||
        id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
            std::string_view::npos)
      return std::nullopt;
    // Numeric identifiers obey the same rule as the main numbers; compare_ids relies on them
    // having no leading zeros.
    if (numeric(id) && !number(id)) return std::nullopt;
    v.pre.push_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    // A trailing dot, as in "1.0.0-rc.", would leave an empty identifier.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Without leading zeros the longer number is the larger, so "9" sorts below "10" with no
// conversion. A numeric identifier sorts below one with letters.
int compare_ids(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

// Strictly above: equal versions give false, and so does a text that does not parse on either
// side.
bool version_above(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return false;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  if (va->patch != vb->patch) return va->patch > vb->patch;
  // A release is above its own pre-releases: "1.0.0" beats "1.0.0-rc". Two releases with equal
  // numbers give false.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() && !vb->pre.empty();
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_ids(va->pre[i], vb->pre[i]); c != 0) return c > 0;
  // All shared identifiers are equal, so the longer list wins: "rc.1" is above "rc".
  return va->pre.size() > vb->pre.size();
}

std::variant<UpdateRecord, std::string> parse_manifest(std::string_view text,
                                                       std::string_view versao_atual) {
  json::Limits limits;
  limits.max_size = kManifestLimit;
  limits.max_depth = 8;
  auto tree = json::read(text, limits);
  if (!tree.ok()) return "manifesto ilegível: " + tree.error().text(text);
  const json::Value root = tree.value().root();
  if (!root.is_object()) return std::string("manifesto não é um objeto");
  UpdateRecord u;
  u.versao_atual = std::string(versao_atual);
  // Copies the text, since the views belong to the tree, which ends with this function. A missing
  // key and a wrong type look the same to the caller.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    auto v = root.find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->str());
  };
  auto versao = text_of("versao");
  auto url = text_of("url");
  auto assinatura = text_of("assinatura");
  // The version is parsed only to check its form; the record keeps the text as written.
  if (!versao || !parse_version(*versao)) return std::string("manifesto sem versão válida");
  if (!url || !assinatura) return std::string("manifesto sem pacote");
  // Notes are optional, and null counts as absent; another type refuses the whole manifest.
  if (auto n = root.find("notas"); n && !n->is_null()) {
    if (!n->is_string()) return std::string("notas do manifesto não são texto");
    u.notas = std::string(n->str());
  }
  u.versao = std::move(*versao);
  u.url = std::move(*url);
  u.assinatura = std::move(*assinatura);
  return u;
}

}  // namespace ondix::app
