#include "suggestions.hpp"
#include "raw.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace core {
namespace {

// The interpreter's bounds and costs: a longer list or name is not worth the search, and a changed
// character costs two where only its case changed costs one.
constexpr Py_ssize_t max_candidates = 750;
constexpr std::size_t max_string_size = 40;
constexpr std::size_t move_cost = 2;
constexpr std::size_t case_cost = 1;

std::size_t substitution_cost(char a, char b) {
    // Characters whose low five bits differ are neither equal nor each other's other case.
    if ((a & 31) != (b & 31)) return move_cost;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
    if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
    return a == b ? case_cost : move_cost;
}

// The edit distance of two UTF-8 texts, or anything above max_cost once it is sure to exceed it. One row of
// the table is kept, updated in place.
std::size_t distance(const char* a, std::size_t a_size, const char* b, std::size_t b_size, std::size_t max_cost) {
    while (a_size != 0 && b_size != 0 && a[0] == b[0]) {
        ++a, ++b;
        --a_size, --b_size;
    }
    while (a_size != 0 && b_size != 0 && a[a_size - 1] == b[b_size - 1]) --a_size, --b_size;
    if (a_size == 0 || b_size == 0) return (a_size + b_size) * move_cost;
    if (a_size > max_string_size || b_size > max_string_size) return max_cost + 1;
    if (b_size < a_size) {
        std::swap(a, b);
        std::swap(a_size, b_size);
    }
    if ((b_size - a_size) * move_cost > max_cost) return max_cost + 1;

    std::size_t row[max_string_size];
    for (std::size_t i = 0; i < a_size; ++i) row[i] = (i + 1) * move_cost;
    std::size_t result = 0;
    for (std::size_t j = 0; j < b_size; ++j) {
        std::size_t diagonal = j * move_cost;
        result = diagonal;
        std::size_t minimum = std::numeric_limits<std::size_t>::max();
        for (std::size_t i = 0; i < a_size; ++i) {
            const std::size_t substitute = diagonal + substitution_cost(b[j], a[i]);
            diagonal = row[i];
            result = std::min(std::min(result, diagonal) + move_cost, substitute);
            row[i] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

const char* utf8(Handle text, Py_ssize_t& size) {
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw Error::fetch();
    return data;
}

}  // namespace

Object closest_name(Handle candidates, Handle name) {
    const Py_ssize_t count = PySequence_Size(candidates.ptr());
    if (count < 0) throw Error::fetch();
    if (count >= max_candidates) return Object();
    Py_ssize_t name_size = 0;
    const char* name_text = utf8(name, name_size);
    Object best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (Py_ssize_t i = 0; i < count; ++i) {
        Object item = require(PySequence_GetItem(candidates.ptr(), i));
        if (equals(item, name)) continue;
        Py_ssize_t item_size = 0;
        const char* item_text = utf8(item, item_size);
        // No more than a third of the characters involved may need a change, and a tie keeps the first.
        const std::size_t sizes = static_cast<std::size_t>(name_size) + static_cast<std::size_t>(item_size);
        const std::size_t max_distance = std::min((sizes + 3) * move_cost / 6, best_distance - 1);
        const std::size_t d = distance(name_text, static_cast<std::size_t>(name_size), item_text,
                                       static_cast<std::size_t>(item_size), max_distance);
        if (d > max_distance) continue;
        if (!best || d < best_distance) {
            best = std::move(item);
            best_distance = d;
        }
    }
    return best;
}

}  // namespace core
