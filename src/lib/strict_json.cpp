/*
 * Parses JSON with a parser callback that sees keys as they are read, before a repeated one could
 * silently replace the earlier value. A stack holds one set of seen keys per open object. A repeat
 * leaves the parser as a private exception, which is caught here and becomes a failed Result.
 */
#include "lib/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace zenfold {
namespace {

struct DuplicateKey
{
    std::string key;
};

} // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text)
{
    using Json = nlohmann::json;
    std::vector<std::set<std::string>> open_objects;
    auto watch = [&open_objects](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!open_objects.empty()) {
                open_objects.pop_back();
            }
        } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // {"a":{"a":1}} passes, as the two keys fall in different sets; {"a":1,"a":2} throws
            // at the second.
            if (!open_objects.back().insert(key).second) {
                throw DuplicateKey{key};
            }
        }
        // Returning false would drop the value from the result.
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), watch);
    } catch (const DuplicateKey& error) {
        return fail("duplicate field `" + error.key + "`");
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

} // namespace zenfold
