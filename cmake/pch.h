// Heavy headers most translation units use; precompiled once per target to
// keep the build (and CI) fast on small machines.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>
