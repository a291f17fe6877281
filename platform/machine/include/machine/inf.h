// Installation information files, read as far as binding a driver to a device needs: the
// [Version] signature, [Manufacturer] and its model sections with hardware IDs, the install
// section of a model with its .Services (the function driver's service) and its .HW AddReg
// (the device's security descriptor in SDDL).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

// What an INF says about one device it can be installed on.
struct InfBinding {
  std::string description;      // the model's description (strings substituted)
  std::string hardware_id;      // the model's ID that matched
  std::string install_section;  // decorated install section actually used, e.g. "K718.NTamd64"
  std::string service;          // service of AddService with the function-driver flag (0x2)
  std::string sddl;             // HKR,,Security from the .HW AddReg sections ("" = none)
  // The security keeps every caller that is not an administrator out: the descriptor has a
  // DACL and no entry of it allows a standard user's groups (everyone, authenticated users,
  // users, interactive).
  bool admin_only = false;
};

class Inf {
 public:
  // Parses the text; on a malformed file (no [Version] or no recognised signature) returns
  // nothing and says why in *error.
  static std::optional<Inf> parse(std::string_view text, std::string* error = nullptr);
  static std::optional<Inf> load(const std::filesystem::path& path, std::string* error = nullptr);

  // The binding for a device with these hardware IDs (most specific first): the first ID
  // that a model of the file names wins. Nothing when no model matches.
  std::optional<InfBinding> match(const std::vector<std::string>& hardware_ids) const;

  // Raw access: the lines of a section (case-insensitive name), each as its key (possibly
  // empty) and its comma-separated values, with %strings% substituted and quotes removed.
  struct Line {
    std::string key;
    std::vector<std::string> values;
  };
  const std::vector<Line>* section(std::string_view name) const;
  std::string version_value(std::string_view key) const;  // e.g. "Class", "Provider"

 private:
  std::map<std::string, std::vector<Line>> sections_;  // lower-case names
};

// Whether an SDDL security descriptor admits a standard (not elevated) user.
bool sddl_admits_standard_user(std::string_view sddl);

}  // namespace machine
