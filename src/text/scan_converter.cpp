#include "text/scan_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qz {

namespace {

// Largest distance, in pixels, between a curve and the lines that stand for
// it. A fifth of a pixel keeps curves smooth at the 4x size of antialiased
// glyphs, where one bitmap pixel is a quarter of a screen pixel.
constexpr float kFlatness = 0.2f;
constexpr int kMaxCurveSegments = 64;

int segments_for(float deviation) {
    if (!(deviation > 0)) return 1;
    const float n = std::ceil(std::sqrt(deviation / kFlatness));
    return n >= kMaxCurveSegments ? kMaxCurveSegments : std::max(1, int(n));
}

}  // namespace

void ink_span(uint8_t* row, int32_t from, int32_t to) {
    if (from >= to) return;
    int32_t first_byte = from >> 3, last_byte = (to - 1) >> 3;
    const uint8_t head = uint8_t(0xFF >> (from & 7));           // bits from `from` to the byte's end
    const uint8_t tail = uint8_t(0xFF << (7 - ((to - 1) & 7)));  // bits up to `to` - 1
    if (first_byte == last_byte) {
        row[first_byte] &= uint8_t(~(head & tail));
        return;
    }
    row[first_byte] &= uint8_t(~head);
    if (last_byte > first_byte + 1) std::memset(row + first_byte + 1, 0, size_t(last_byte - first_byte - 1));
    row[last_byte] &= uint8_t(~tail);
}

void ScanConverter::reset() {
    edges_.clear();
    edges_.reserve(512);
    open_ = false;
}

void ScanConverter::add_edge(float x0, float y0, float x1, float y1) {
    if (y0 == y1) return;  // horizontal lines cross no row centre
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
    if (y0 < y1)
        edges_.push_back({x0, y0, x1, y1, 1});
    else
        edges_.push_back({x1, y1, x0, y0, -1});
}

void ScanConverter::move_to(float x, float y) {
    close();
    start_x_ = cur_x_ = x;
    start_y_ = cur_y_ = y;
    open_ = true;
}

void ScanConverter::line_to(float x, float y) {
    add_edge(cur_x_, cur_y_, x, y);
    cur_x_ = x;
    cur_y_ = y;
}

void ScanConverter::conic_to(float cx, float cy, float x, float y) {
    // The largest distance of a quadratic curve from its chord is a quarter
    // of |p0 - 2c + p1|; n lines cut it by n squared.
    const float dx = cur_x_ - 2 * cx + x, dy = cur_y_ - 2 * cy + y;
    const int n = segments_for(std::max(std::fabs(dx), std::fabs(dy)) / 4);
    const float x0 = cur_x_, y0 = cur_y_;
    for (int i = 1; i < n; ++i) {
        const float t = float(i) / float(n), u = 1 - t;
        line_to(u * u * x0 + 2 * u * t * cx + t * t * x, u * u * y0 + 2 * u * t * cy + t * t * y);
    }
    line_to(x, y);
}

void ScanConverter::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    const float ax = std::fabs(cur_x_ - 2 * c1x + c2x), ay = std::fabs(cur_y_ - 2 * c1y + c2y);
    const float bx = std::fabs(c1x - 2 * c2x + x), by = std::fabs(c1y - 2 * c2y + y);
    const int n = segments_for(std::max(std::max(ax, ay), std::max(bx, by)) * 0.75f);
    const float x0 = cur_x_, y0 = cur_y_;
    for (int i = 1; i < n; ++i) {
        const float t = float(i) / float(n), u = 1 - t;
        const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        line_to(a * x0 + b * c1x + c * c2x + d * x, a * y0 + b * c1y + c * c2y + d * y);
    }
    line_to(x, y);
}

void ScanConverter::close() {
    if (!open_) return;
    if (cur_x_ != start_x_ || cur_y_ != start_y_) line_to(start_x_, start_y_);
    open_ = false;
}

InkExtent ScanConverter::fill(uint8_t* bits, int32_t side, int32_t stride, bool even_odd, bool dropout) {
    close();
    InkExtent ink;
    ink.first_row = side;
    written_first = written_end = 0;
    if (edges_.empty() || side <= 0) return ink;

    // Rows whose centre (r + 0.5) lies in [y0, y1) cross an edge: r from
    // ceil(y0 - 0.5) to ceil(y1 - 0.5) - 1, kept inside the bitmap.
    auto first_row = [side](float y) {
        const float r = std::ceil(y - 0.5f);
        return r <= 0 ? 0 : r >= float(side) ? side : int32_t(r);
    };
    row_count_.assign(size_t(side) + 1, 0);
    int32_t lo = side, hi = 0;
    for (const Edge& e : edges_) {
        const int32_t a = first_row(e.y0), b = first_row(e.y1);
        if (a >= b) continue;
        ++row_count_[size_t(a)];
        --row_count_[size_t(b)];
        lo = std::min(lo, a);
        hi = std::max(hi, b);
    }
    if (lo >= hi) return ink;
    // Crossings per row from the running sum, then their offsets.
    std::vector<int32_t>& offset = offset_;
    offset.assign(size_t(hi - lo) + 1, 0);
    int32_t running = 0, total = 0;
    for (int32_t r = lo; r < hi; ++r) {
        running += row_count_[size_t(r)];
        offset[size_t(r - lo)] = total;
        total += running;
    }
    offset[size_t(hi - lo)] = total;
    crossings_.resize(size_t(total));
    std::vector<int32_t>& fill_at = fill_at_;
    fill_at.assign(offset.begin(), offset.end() - 1);
    // A crossing is one integer: x in 1/256 pixel times two, plus 1 for an
    // edge going down, so that sorting the integers sorts by x. Along an
    // edge x steps in 1/65536 pixel; it is kept in a range where nothing
    // overflows (far outside the bitmap it only has to stay outside).
    constexpr int64_t kLimit = int64_t(1) << 22;  // pixels, in 1/256
    for (const Edge& e : edges_) {
        const int32_t a = first_row(e.y0), b = first_row(e.y1);
        if (a >= b) continue;
        const double slope = std::clamp(double(e.x1 - e.x0) / double(e.y1 - e.y0), -65536.0, 65536.0);
        const double x = std::clamp(double(e.x0) + (double(a) + 0.5 - double(e.y0)) * slope, -65536.0, 65536.0);
        int64_t x16 = int64_t(x * 65536.0);
        const int64_t step16 = int64_t(slope * 65536.0);
        const int32_t down = e.dir > 0 ? 1 : 0;
        int32_t* at = fill_at.data() - lo;
        for (int32_t r = a; r < b; ++r, x16 += step16) {
            const int64_t x8 = std::clamp<int64_t>(x16 >> 8, -kLimit, kLimit);
            crossings_[size_t(at[r]++)] = int32_t(x8) * 2 + down;
        }
    }

    written_first = lo;
    written_end = hi;
    std::memset(bits + size_t(lo) * size_t(stride), 0xFF, size_t(hi - lo) * size_t(stride));
    for (int32_t r = lo; r < hi; ++r) {
        int32_t* xs = crossings_.data() + offset[size_t(r - lo)];
        const int32_t n = offset[size_t(r - lo) + 1] - offset[size_t(r - lo)];
        // Few crossings per row: insertion sort.
        for (int32_t i = 1; i < n; ++i) {
            const int32_t v = xs[i];
            int32_t j = i - 1;
            while (j >= 0 && xs[j] > v) {
                xs[j + 1] = xs[j];
                --j;
            }
            xs[j + 1] = v;
        }
        uint8_t* row = bits + size_t(r) * size_t(stride);
        bool row_ink = false;
        int winding = 0;
        int32_t span_start = 0;
        for (int32_t i = 0; i < n; ++i) {
            const bool was_inside = even_odd ? (winding & 1) != 0 : winding != 0;
            winding += (xs[i] & 1) ? 1 : -1;
            const bool inside = even_odd ? (winding & 1) != 0 : winding != 0;
            const int32_t x = xs[i] >> 1;  // 1/256 pixel
            if (!was_inside && inside) {
                span_start = x;
                continue;
            }
            if (!was_inside || inside) continue;
            // Pixels j whose centre lies in [start, end): j + 0.5 >= start
            // and j + 0.5 < end, in 1/256 pixel.
            int32_t j0 = (span_start + 127) >> 8, j1 = (x + 127) >> 8;
            if (j1 <= j0) {
                if (!dropout || x <= span_start) continue;
                j0 = ((span_start + x) >> 1) >> 8;
                j1 = j0 + 1;
            }
            j0 = std::max(j0, 0);
            j1 = std::min(j1, side);
            if (j1 <= j0) continue;
            ink_span(row, j0, j1);
            row_ink = true;
            ink.right = std::max(ink.right, j1 - 1);
        }
        if (row_ink) {
            ink.first_row = std::min(ink.first_row, r);
            ink.last_row = std::max(ink.last_row, r);
        }
    }
    return ink;
}

}  // namespace qz
