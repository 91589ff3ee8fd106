// SPDX-License-Identifier: Apache-2.0
// Test support: whether a class can be copied, or moved, in any way (built or
// assigned), for the static_asserts that show a class refuses both.
#pragma once

#include <type_traits>

namespace qz_test {

template <typename T>
inline constexpr bool kCopyable = std::is_copy_constructible_v<T> || std::is_copy_assignable_v<T>;

template <typename T>
inline constexpr bool kMovable = std::is_move_constructible_v<T> || std::is_move_assignable_v<T>;

}  // namespace qz_test
