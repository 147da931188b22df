// The project's JSON type is instantiated here once; base/json.hpp declares it extern
// so other translation units do not compile it again.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<nlohmann::ordered_map>;
