/*
 * Checks that the built-in initial and non-initial CxtVLC code arrays match reference CSV tables
 * under the shared data directory, row by row and field by field.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "htj2k/block/cxtvlc_codes.hpp"

namespace quarvel {
namespace {

// Skips the header line, then parses each line as seven comma-separated integers, narrows them to
// uint8_t and stores them in CxtVlcCode's declaration order. A missing file yields an empty list,
// which the size assertion below reports.
std::vector<CxtVlcCode> read_csv(const std::string& name) {
    std::ifstream file(std::string(QUARVEL_SHARED_DIR) + "/ht-tables/" + name);
    std::vector<CxtVlcCode> codes;
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        int v[7];
        char comma;
        fields >> v[0] >> comma >> v[1] >> comma >> v[2] >> comma >> v[3] >> comma >> v[4] >> comma >>
            v[5] >> comma >> v[6];
        codes.push_back({static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
                         static_cast<std::uint8_t>(v[2]), static_cast<std::uint8_t>(v[3]),
                         static_cast<std::uint8_t>(v[4]), static_cast<std::uint8_t>(v[5]),
                         static_cast<std::uint8_t>(v[6])});
    }
    return codes;
}

template <std::size_t N>
void expect_same(const std::array<CxtVlcCode, N>& built_in, const std::string& csv) {
    const auto reference = read_csv(csv);
    // Checking the row count first keeps the loop from indexing past the end of a shorter
    // reference list.
    ASSERT_EQ(reference.size(), N) << csv;
    for (std::size_t i = 0; i < N; ++i) {
        const auto& a = built_in[i];
        const auto& b = reference[i];
        EXPECT_TRUE(a.context == b.context && a.rho == b.rho && a.u_off == b.u_off && a.e_k == b.e_k &&
                    a.e_1 == b.e_1 && a.codeword == b.codeword && a.length == b.length)
            << csv << " row " << i;
    }
}

TEST(CxtVlcCodes, MatchReferenceTables) {
    expect_same(kCxtVlcInitialCodes, "cxtvlc_initial.csv");
    expect_same(kCxtVlcNoninitialCodes, "cxtvlc_noninitial.csv");
}

}  // namespace
}  // namespace quarvel
