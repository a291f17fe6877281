// Installation information files: sections of lines, %strings%, model matching, and the device
// security a driver's install section applies.
#include "machine/inf.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace machine {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which bytes
// above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Removes a comment (';' outside quotes).
std::string strip_comment(std::string_view line) {
  // A doubled quote inside quotes flips this twice and so leaves it as it was. Quoted semicolons
  // must survive, since security descriptors are full of them.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return std::string(line.substr(0, i));
  }
  return std::string(line);
}

// Splits at top-level separators; quotes group (a doubled quote inside quotes is one quote).
std::vector<std::string> split_fields(std::string_view text) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        quoted = !quoted;
        // The marker is not whitespace, so trim stops at it: the field `" a "` keeps both its
        // inner spaces, and the markers are erased afterwards.
        current += '\x01';  // remembers that this field had quotes, for trimming below
      }
    } else if (c == ',' && !quoted) {
      fields.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last field is added even when empty: "a,b," gives three fields, and empty text gives one
  // empty field.
  fields.push_back(current);
  for (std::string& f : fields) {
    // Whitespace around a field goes; whitespace inside quotes stays.
    std::string t = trim(f);
    t.erase(std::remove(t.begin(), t.end(), '\x01'), t.end());
    f = t;
  }
  return fields;
}

// Splits at the first '=' outside quotes.
bool split_key(std::string_view line, std::string* key, std::string* rest) {
  // The key comes back trimmed but with its quotes, the rest untrimmed. When there is no such '=',
  // neither output is touched.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '=' && !quoted) {
      *key = trim(line.substr(0, i));
      *rest = std::string(line.substr(i + 1));
      return true;
    }
  }
  return false;
}

// Takes off one outer pair of quotes. The size test keeps a single quote character from counting
// as both ends.
std::string unquote(std::string s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The keys of strings must be lower case, as parse stores them. With vendor = Acme, "%Vendor% 5%%"
// becomes "Acme 5%". Inserted text is not scanned again, so a string that contains a percent sign
// cannot start another replacement.
std::string substitute(std::string_view text, const std::map<std::string, std::string>& strings) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find('%', i + 1);
    // A percent sign without a partner: the remaining text is copied as it stands.
    if (end == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out += '%';  // "%%" is a percent sign
    } else if (auto it = strings.find(lower(name)); it != strings.end()) {
      out += it->second;
    } else {
      out += text.substr(i, end - i + 1);  // numeric dirids and unknown keys stay
    }
    // Continues at the closing percent sign, which the loop's increment then steps over.
    i = end;
  }
  return out;
}

bool is_64bit_decoration(std::string_view decoration) {
  const std::string d = lower(decoration);
  // The prefix needs its dot: "NTamd64.10.0" counts, "NTamd64x" does not.
  return d == "ntamd64" || d.rfind("ntamd64.", 0) == 0;
}

}  // namespace

// Works in two passes, because a string may be used before the section that defines it: first the
// lines are gathered under their section names, then the strings are collected and put into them.
// The error pointer may be null.
std::optional<Inf> Inf::parse(std::string_view text, std::string* error) {
  struct RawLine {
    std::string section;
    std::string text;
  };
  std::vector<RawLine> raw;
  std::string section;
  std::string pending;  // a line continued with a trailing backslash
  std::istringstream in{std::string(text)};
  std::string line;
  bool any_section = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string body = trim(strip_comment(line));
    // Comments and trailing blanks are already gone, so a backslash followed by either still
    // continues the line.
    if (!body.empty() && body.back() == '\\') {
      body.pop_back();
      pending += body;
      continue;
    }
    body = pending + body;
    pending.clear();
    if (body.empty()) continue;
    if (body.front() == '[') {
      const std::size_t close = body.find(']');
      if (close == std::string::npos) {
        if (error) *error = "unterminated section name: " + body;
        return std::nullopt;
      }
      // Stored in lower case, the form section() looks up.
      section = lower(trim(body.substr(1, close - 1)));
      any_section = true;
      continue;
    }
    if (!any_section) continue;  // text before the first section is ignored, as by Windows
    raw.push_back({section, body});
  }

  // Strings first: every other section may refer to them.
  std::map<std::string, std::string> strings;
  for (const RawLine& r : raw) {
    // A prefix test, so language variants such as [Strings.0409] go into the same map. For a
    // repeated key the later line wins.
    if (r.section.rfind("strings", 0) != 0) continue;
    std::string key, rest;
    if (split_key(r.text, &key, &rest)) strings[lower(key)] = unquote(rest);
  }

  Inf inf;
  for (const RawLine& r : raw) {
    Line l;
    std::string key, rest;
    // Split before substitution, so an '=' inside a replaced string cannot be taken for the
    // separator.
    if (split_key(r.text, &key, &rest)) {
      l.key = substitute(key, strings);
      l.values = split_fields(substitute(rest, strings));
    } else {
      l.values = split_fields(substitute(r.text, strings));
    }
    // Sections that share a name are merged in file order. A header with no lines under it gets no
    // entry, so section() returns null for it.
    inf.sections_[r.section].push_back(std::move(l));
  }
  // Makes section("Strings") non-null for a parsed file even when it has no strings; existing
  // lines are kept.
  inf.sections_.try_emplace("strings");

  const std::string signature = lower(inf.version_value("Signature"));
  if (!inf.section("Version")) {
    if (error) *error = "no [Version] section";
    return std::nullopt;
  }
  if (signature != "$windows nt$" && signature != "$chicago$") {
    if (error) *error = "unrecognised signature \"" + inf.version_value("Signature") + "\"";
    return std::nullopt;
  }
  return inf;
}

std::optional<Inf> Inf::load(const std::filesystem::path& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parse(text.str(), error);
}

// The pointer leads into this object's map, so it must not be used after the Inf is gone.
const std::vector<Inf::Line>* Inf::section(std::string_view name) const {
  auto it = sections_.find(lower(name));
  return it == sections_.end() ? nullptr : &it->second;
}

// The first matching line with a value wins and only its first field is returned. A missing
// section or key gives an empty string.
std::string Inf::version_value(std::string_view key) const {
  if (const auto* lines = section("Version"))
    for (const Line& l : *lines)
      if (iequal(l.key, key) && !l.values.empty()) return l.values[0];
  return {};
}

std::optional<InfBinding> Inf::match(const std::vector<std::string>& hardware_ids) const {
  const auto* manufacturers = section("Manufacturer");
  if (!manufacturers) return std::nullopt;
  // Model sections to search: per manufacturer the 64-bit decorated one when it is listed,
  // else the undecorated one.
  std::vector<std::string> model_sections;
  for (const Line& m : *manufacturers) {
    if (m.values.empty() || m.values[0].empty()) continue;
    // For values "Acme, NTx86, NTamd64.10.0" the section searched is "Acme.NTamd64.10.0". Should
    // several 64-bit decorations be listed, the last one is used.
    std::string chosen = m.values[0];
    for (std::size_t i = 1; i < m.values.size(); ++i)
      if (is_64bit_decoration(m.values[i])) chosen = m.values[0] + "." + m.values[i];
    model_sections.push_back(chosen);
  }
  // The ids form the outer loop, so an earlier id wins over a later one, whatever the order of the
  // model lines. The first line that names the id ends the search.
  for (const std::string& id : hardware_ids) {
    for (const std::string& models : model_sections) {
      const auto* lines = section(models);
      if (!lines) continue;
      for (const Line& model : *lines) {
        // description = install-section, hardware-id [, compatible-id ...]
        if (model.values.size() < 2) continue;
        bool named = false;
        for (std::size_t i = 1; i < model.values.size(); ++i)
          if (iequal(model.values[i], id)) named = true;
        if (!named) continue;
        InfBinding b;
        b.description = model.key;
        b.hardware_id = id;
        const std::string& base = model.values[0];
        // The most specific name comes first, and the first one that has lines is taken.
        for (const std::string& candidate : {base + ".NTamd64", base + ".NT", base})
          if (section(candidate)) {
            b.install_section = candidate;
            break;
          }
        if (b.install_section.empty()) b.install_section = base;
        if (const auto* services = section(b.install_section + ".Services"))
          for (const Line& s : *services)
            if (iequal(s.key, "AddService") && s.values.size() >= 2) {
              // Base 0 reads both "0x00000002" and "2". Lines without bit 0x2 are passed over, and
              // the last line with it names the service.
              const unsigned long flags = std::strtoul(s.values[1].c_str(), nullptr, 0);
              if (flags & 0x2) b.service = s.values[0];
            }
        // Both sections are searched and a later find overwrites an earlier one, so a value in the
        // install section replaces one from its .HW section.
        for (const std::string& install : {b.install_section + ".HW", b.install_section}) {
          const auto* hw = section(install);
          if (!hw) continue;
          for (const Line& l : *hw) {
            if (!iequal(l.key, "AddReg")) continue;
            for (const std::string& reg_section : l.values) {
              // A line such as HKR,,Security,,"D:P(A;;GA;;;SY)" has no key and splits into five
              // fields, the last being the descriptor.
              const auto* regs = section(reg_section);
              if (!regs) continue;
              // HKR, subkey, value name, flags, value
              for (const Line& r : *regs)
                if (r.values.size() >= 5 && iequal(r.values[0], "HKR") && r.values[1].empty() &&
                    iequal(r.values[2], "Security"))
                  b.sddl = r.values[4];
            }
          }
        }
        // Stays false when no descriptor was found.
        b.admin_only = !b.sddl.empty() && !sddl_admits_standard_user(b.sddl);
        return b;
      }
    }
  }
  return std::nullopt;
}

// True as soon as one allow entry with rights names a listed group. "D:P(A;;GA;;;SY)" gives false;
// adding "(A;;GR;;;BU)" gives true. A DACL with no entries gives false, unlike a missing one.
bool sddl_admits_standard_user(std::string_view sddl) {
  const std::size_t dacl = sddl.find("D:");
  if (dacl == std::string_view::npos) return true;  // no DACL: everyone has access
  // The groups a standard user's token holds, by SDDL alias and by SID string.
  static const char* const kStandardGroups[] = {"WD",      "AU",       "BU",           "IU",
                                                "S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-5-4"};
  std::size_t pos = dacl + 2;
  while ((pos = sddl.find('(', pos)) != std::string_view::npos) {
    const std::size_t end = sddl.find(')', pos);
    if (end == std::string_view::npos) break;
    // ace_type;ace_flags;rights;object_guid;inherit_object_guid;account_sid
    std::vector<std::string> f;
    std::string cur;
    for (char c : sddl.substr(pos + 1, end - pos - 1)) {
      if (c == ';') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    f.push_back(cur);
    // Moved on before the test below, so a skipped entry is not read again.
    pos = end + 1;
    if (f.size() < 6 || !iequal(f[0], "A") || f[2].empty()) continue;
    for (const char* group : kStandardGroups)
      if (iequal(f[5], group)) return true;
  }
  return false;
}

}  // namespace machine
