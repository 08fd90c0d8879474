#pragma once
// The rules of the user-configuration document "UserConfig.json", apart from
// the store that holds it (UserConfigManager): reading the text, checking and
// completing "onStart", taking the DI and DO mapping arrays, writing the text.
// Pure functions: no lock, no events, no files.
//
// Document: {"onStart": {"autoServoOn": bool, "defProgConfig":
// {"onStartProgramIdx": int, "onStartLoadType": int}}, "diConfig": [...],
// "doConfig": [...]}; other keys of "onStart" and of the mapping entries are
// kept as given.
#include <json/json.h>

#include <string>
#include <vector>

#include "io_tools/DIOConfigInfo.h"

namespace TOLMZorv {
namespace HRI {
namespace UserConfigDocument {

/// {"onStartProgramIdx": 0, "onStartLoadType": 0}
Json::Value defaultDefProgConfig();
/// The document a missing file gives (automatic servo-on, slot 0, no mappings).
Json::Value defaultDocument();

/// Parses the text as JSON, comments allowed. False (and `root` null, the
/// reason in `why`) when it does not parse, which includes an empty text and
/// nesting beyond the reader's limit; never throws.
bool parse(const std::string& text, Json::Value& root, std::string* why = nullptr);

/// Whether `onStart` can be taken: null, or an object whose "autoServoOn" is a
/// bool or number, whose "defProgConfig" is null or an object, and whose
/// "onStartProgramIdx" and "onStartLoadType" are integers (each may be
/// missing). Otherwise false with the fault in `why`.
bool checkOnStart(const Json::Value& onStart, std::string* why = nullptr);
/// The "onStart" to store: a copy (null becomes {}), "autoServoOn" true when
/// missing, the default "defProgConfig" when missing; an existing
/// "defProgConfig" is taken unchanged, even without one of its keys.
Json::Value completeOnStart(const Json::Value& onStart);

/// The "diConfig" array to store for `given`, with its parsed list in `list`:
/// an empty array unless `given` is a non-empty array; elements the check
/// refuses are left out of both, each with a line in `refusals` that names
/// the element and its fault.
Json::Value takeDIConfig(const Json::Value& given, std::vector<DIConfigInfo>& list, std::vector<std::string>& refusals);
/// The same for "doConfig".
Json::Value takeDOConfig(const Json::Value& given, std::vector<DOConfigInfo>& list, std::vector<std::string>& refusals);

/// The file text: one tab per level, null placeholders kept, 6 significant digits.
std::string write(const Json::Value& document);

}  // namespace UserConfigDocument
}  // namespace HRI
}  // namespace TOLMZorv
