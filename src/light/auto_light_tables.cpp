#include "light/auto_light_tables.h"

#include <array>
#include <cmath>

namespace kvlx {

const uint8_t* SqrtTable() {
    static const std::array<uint8_t, 65536> table = [] {
        std::array<uint8_t, 65536> t{};
        t[0] = 1;
        for (int n = 1; n < 65536; ++n) {
            int r = static_cast<int>(std::sqrt(static_cast<double>(n)));
            // Exact integer root whatever the library's rounding.
            while (r * r > n) --r;
            while ((r + 1) * (r + 1) <= n) ++r;
            t[n] = static_cast<uint8_t>(r);
        }
        return t;
    }();
    return table.data();
}

}  // namespace kvlx
