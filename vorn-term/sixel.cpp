#include "vorn-term/sixel.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <limits>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "vorn-term/nearest_colour.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::term {

namespace {

constexpr size_t MAX_COLOURS = 256;
constexpr float DITHER_STRENGTH = 0.875f;
constexpr int16_t UNPAINTED = -1;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

bool painted(const uint8_t* px) { return px[3] >= 128; }

// Sixel colour registers take percentages; a palette colour is matched as the
// terminal will show it, so the diffused error accounts for that rounding too.
int percent(uint8_t v) { return (v * 100 + 127) / 255; }
uint8_t shown(uint8_t v) { return uint8_t((percent(v) * 255 + 50) / 100); }
Rgb shown(Rgb c) { return {shown(c.r), shown(c.g), shown(c.b)}; }

// The image's own colours when there are at most MAX_COLOURS of them (then nothing
// is lost and no dithering is needed): fills `indices` and returns true.
// A register for every pixel, left uninitialised when allocated: every one is
// written, in pixel order.
using Registers = std::unique_ptr<int16_t[]>;

bool exact_palette(const RgbaImage& img, std::vector<Rgb>& palette, Registers& indices) {
  // Open addressing over packed RGB; 1024 slots stay sparse for 256 keys.
  constexpr uint32_t SLOTS = 1024, EMPTY = UINT32_MAX;
  std::array<uint32_t, SLOTS> keys;
  std::array<int16_t, SLOTS> values;
  keys.fill(EMPTY);
  const size_t n = size_t(img.width) * img.height;
  // Written in order rather than filled first: most images have too many
  // colours, and this stops early.
  indices = std::make_unique_for_overwrite<int16_t[]>(n);
  palette.clear();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &img.pixels[i * 4];
    if (!painted(p)) {
      indices[i] = UNPAINTED;
      continue;
    }
    uint32_t key = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    uint32_t slot = (key * 2654435761u) >> 22;
    while (keys[slot] != EMPTY && keys[slot] != key) slot = (slot + 1) & (SLOTS - 1);
    if (keys[slot] == EMPTY) {
      if (palette.size() == MAX_COLOURS) return false;
      keys[slot] = key;
      values[slot] = int16_t(palette.size());
      palette.push_back({p[0], p[1], p[2]});
    }
    indices[i] = values[slot];
  }
  return true;
}

// A histogram cell: colours with the same top 6 bits per channel, in words of
// the histogram's width.
template <class Word>
struct Cell {
  Word count, sum[3];
  float mean(int c) const { return float(double(sum[c]) / double(count)); }
};

struct Box {
  size_t begin = 0, end = 0;
  double error = 0;  // count-weighted variance along `axis`
  int axis = 0;
};

// The painted cells of the image, in cell order, gathered to the front of the
// histogram itself. The histogram is most of the encoder's memory traffic: it
// comes zeroed from the allocator rather than written, below 2^24 pixels its
// counts and sums fit 32 bits (16 bytes a cell), and the cells take no
// memory of their own.
template <class Word>
struct Cells {
  struct Free {
    void operator()(Cell<Word>* p) const { std::free(p); }
  };
  std::unique_ptr<Cell<Word>[], Free> cells;
  size_t size = 0;
  Cell<Word>& operator[](size_t i) { return cells[i]; }
  Cell<Word>* begin() { return cells.get(); }
};

template <class Word>
Cells<Word> histogram_cells(const RgbaImage& img) {
  constexpr size_t kCells = size_t(1) << 18;
  Cells<Word> hist;
  hist.cells.reset(static_cast<Cell<Word>*>(std::calloc(kCells, sizeof(Cell<Word>))));
  if (!hist.cells) throw std::bad_alloc();
  const size_t n = size_t(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &img.pixels[i * 4];
    if (!painted(p)) continue;
    Cell<Word>& c = hist[size_t(p[0] >> 2) << 12 | size_t(p[1] >> 2) << 6 | size_t(p[2] >> 2)];
    ++c.count;
    c.sum[0] += p[0], c.sum[1] += p[1], c.sum[2] += p[2];
  }
  for (size_t k = 0; k < kCells; ++k)
    if (hist[k].count) hist[hist.size++] = hist[k];
  return hist;
}

// Median cut over the histogram cells, then two rounds of k-means to pull the
// palette towards the cells it serves.
template <class Word>
std::vector<Rgb> quantise(Cells<Word> cells) {
  if (cells.size == 0) return {};

  // The three axes' sums in one pass, each made in the order of the cells.
  auto measure = [&](Box& box) {
    double w[3] = {0, 0, 0}, s[3] = {0, 0, 0}, s2[3] = {0, 0, 0};
    for (size_t i = box.begin; i < box.end; ++i) {
      const double k = double(cells[i].count);
      for (int axis = 0; axis < 3; ++axis) {
        double m = cells[i].mean(axis);
        w[axis] += k, s[axis] += k * m, s2[axis] += k * m * m;
      }
    }
    double best = -1;
    for (int axis = 0; axis < 3; ++axis) {
      double sse = s2[axis] - s[axis] * s[axis] / w[axis];
      if (sse > best) best = sse, box.axis = axis;
    }
    box.error = box.end - box.begin > 1 ? best : -1;
  };
  std::vector<Box> boxes(1);
  boxes[0].end = cells.size;
  measure(boxes[0]);
  while (boxes.size() < MAX_COLOURS) {
    auto widest = std::max_element(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.error < b.error; });
    if (widest->error <= 0) break;
    Box box = *widest;
    int axis = box.axis;
    std::sort(cells.begin() + std::ptrdiff_t(box.begin), cells.begin() + std::ptrdiff_t(box.end),
              [axis](const Cell<Word>& a, const Cell<Word>& b) {
                return uint64_t(a.sum[axis]) * b.count < uint64_t(b.sum[axis]) * a.count;
              });
    uint64_t total = 0, run = 0;
    for (size_t i = box.begin; i < box.end; ++i) total += cells[i].count;
    size_t cut = box.begin + 1;
    for (size_t i = box.begin; i < box.end - 1; ++i) {
      run += cells[i].count;
      cut = i + 1;
      if (run * 2 >= total) break;
    }
    Box lo{box.begin, cut}, hi{cut, box.end};
    measure(lo);
    measure(hi);
    *widest = lo;
    boxes.push_back(hi);
  }

  std::vector<std::array<float, 3>> centres;
  for (const Box& box : boxes) {
    double w = 0, s[3] = {0, 0, 0};
    for (size_t i = box.begin; i < box.end; ++i) {
      w += double(cells[i].count);
      for (int c = 0; c < 3; ++c) s[c] += double(cells[i].sum[c]);
    }
    centres.push_back({float(s[0] / w), float(s[1] / w), float(s[2] / w)});
  }
  // Each cell's centre so far (first its box's) is the likely nearest one.
  std::vector<uint16_t> assigned(cells.size);
  for (size_t k = 0; k < boxes.size(); ++k)
    for (size_t i = boxes[k].begin; i < boxes[k].end; ++i) assigned[i] = uint16_t(k);
  NearestColour near;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::array<double, 4>> acc(centres.size(), {0, 0, 0, 0});
    near.assign(centres, [](const std::array<float, 3>& c) { return c; });
    for (size_t i = 0; i < cells.size; ++i) {
      const Cell<Word>& cell = cells[i];
      size_t best = near.find(cell.mean(0), cell.mean(1), cell.mean(2), assigned[i]);
      assigned[i] = uint16_t(best);
      auto& a = acc[best];
      for (int c = 0; c < 3; ++c) a[c] += double(cell.sum[c]);
      a[3] += double(cell.count);
    }
    for (size_t k = 0; k < centres.size(); ++k)
      if (acc[k][3] > 0)
        for (int c = 0; c < 3; ++c) centres[k][c] = float(acc[k][c] / acc[k][3]);
  }
  std::vector<Rgb> palette;
  for (const auto& c : centres)
    palette.push_back({uint8_t(c[0] + 0.5f), uint8_t(c[1] + 0.5f), uint8_t(c[2] + 0.5f)});
  return palette;
}

// Maps every painted pixel to its register, diffusing the error (Floyd–Steinberg,
// scaled by DITHER_STRENGTH) to painted neighbours not yet visited.
Registers dither(const RgbaImage& img, const std::vector<Rgb>& palette) {
  const uint32_t w = img.width, h = img.height;
  Registers indices = std::make_unique_for_overwrite<int16_t[]>(size_t(w) * h);
  // Nearest register per 6-bit cell of the (error-adjusted) colour, found on first use.
  std::vector<int16_t> nearest_cell(size_t(1) << 18, UNPAINTED);
  // The distances are whole numbers below 2^24, exact in float.
  NearestColour near;
  near.assign(palette, [](const Rgb& c) { return std::array<float, 3>{float(c.r), float(c.g), float(c.b)}; });
  // The register of the pixel before is the likely nearest one.
  int16_t previous = UNPAINTED;
  auto lookup = [&](int r, int g, int b) {
    int16_t& slot = nearest_cell[size_t(r >> 2) << 12 | size_t(g >> 2) << 6 | size_t(b >> 2)];
    if (slot == UNPAINTED)
      slot = int16_t(near.find(float(r), float(g), float(b), previous == UNPAINTED ? SIZE_MAX : size_t(previous)));
    previous = slot;
    return slot;
  };
  // The error carried to each column of this row and the next, four floats a
  // column (red, green, blue and an unused fourth that stays zero) with a
  // column of margin on each side. Every sum is made in the same order either
  // way, lane by lane, so both ways give the same registers.
  constexpr size_t kStride = 4;
  std::vector<float> cur((size_t(w) + 2) * kStride, 0.0f), next((size_t(w) + 2) * kStride, 0.0f);
#if defined(__SSE2__)
  std::vector<std::array<int32_t, 4>> shades(palette.size());
  for (size_t k = 0; k < palette.size(); ++k) shades[k] = {palette[k].r, palette[k].g, palette[k].b, 0};
  const __m128 strength = _mm_set1_ps(DITHER_STRENGTH), half = _mm_set1_ps(0.5f), zero = _mm_setzero_ps(),
               top = _mm_set1_ps(255.0f), right = _mm_set1_ps(7.0f / 16), below_left = _mm_set1_ps(3.0f / 16),
               below = _mm_set1_ps(5.0f / 16), below_right = _mm_set1_ps(1.0f / 16);
#endif
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = &img.pixels[size_t(y) * w * 4];
    int16_t* out = &indices[size_t(y) * w];
    // Each column's error is read once and cleared as it is, so the row is
    // all zero again when it becomes the next row; only the margins, which
    // are written and never read, are cleared apart.
    std::fill_n(&cur[0], kStride, 0.0f);
    std::fill_n(&cur[(size_t(w) + 1) * kStride], kStride, 0.0f);
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = row + size_t(x) * 4;
      float* here = &cur[(size_t(x) + 1) * kStride];
      float* under = &next[size_t(x) * kStride];
      if (!painted(p)) {
        out[x] = UNPAINTED;
        std::fill_n(here, kStride, 0.0f);
        continue;
      }
#if defined(__SSE2__)
      // The colour plus its error, rounded and kept to 0..255: clamping the
      // float before truncating it gives what clamping the integer after does.
      uint32_t rgb;
      std::memcpy(&rgb, p, 4);
      __m128i px = _mm_cvtsi32_si128(int(rgb & 0x00FFFFFFu));
      px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(px, _mm_setzero_si128()), _mm_setzero_si128());
      __m128 v = _mm_add_ps(_mm_add_ps(_mm_cvtepi32_ps(px), _mm_loadu_ps(here)), half);
      _mm_storeu_ps(here, zero);
      __m128i c = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, zero), top));
      const int r = _mm_cvtsi128_si32(c), g = _mm_cvtsi128_si32(_mm_srli_si128(c, 4)),
                b = _mm_cvtsi128_si32(_mm_srli_si128(c, 8));
      int16_t idx = lookup(r, g, b);
      out[x] = idx;
      const __m128i shade = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shades[size_t(idx)].data()));
      __m128 err = _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(c, shade)), strength);
      _mm_storeu_ps(here + kStride, _mm_add_ps(_mm_loadu_ps(here + kStride), _mm_mul_ps(err, right)));
      _mm_storeu_ps(under, _mm_add_ps(_mm_loadu_ps(under), _mm_mul_ps(err, below_left)));
      _mm_storeu_ps(under + kStride, _mm_add_ps(_mm_loadu_ps(under + kStride), _mm_mul_ps(err, below)));
      _mm_storeu_ps(under + 2 * kStride,
                    _mm_add_ps(_mm_loadu_ps(under + 2 * kStride), _mm_mul_ps(err, below_right)));
#else
      int c[3];
      for (int k = 0; k < 3; ++k) c[k] = std::clamp(int(p[k] + here[k] + 0.5f), 0, 255);
      std::fill_n(here, kStride, 0.0f);
      int16_t idx = lookup(c[0], c[1], c[2]);
      out[x] = idx;
      const Rgb& chosen = palette[size_t(idx)];
      float err[3] = {float(c[0] - chosen.r) * DITHER_STRENGTH, float(c[1] - chosen.g) * DITHER_STRENGTH,
                      float(c[2] - chosen.b) * DITHER_STRENGTH};
      for (int k = 0; k < 3; ++k) {
        here[kStride + k] += err[k] * (7.0f / 16);
        under[k] += err[k] * (3.0f / 16);
        under[kStride + k] += err[k] * (5.0f / 16);
        under[2 * kStride + k] += err[k] * (1.0f / 16);
      }
#endif
    }
    std::swap(cur, next);
  }
  return indices;
}

}  // namespace

// A band entry packs the column above six mask bits in 32 bits; the work
// budget keeps every target narrower than that allows.
static_assert(kSixelWorkBudget / (6 + 48) < (uint64_t(1) << 26));

base::Result<std::string> write_sixel(const RgbaImage& img, size_t max_output) {
  const uint32_t w = img.width, h = img.height;
  std::vector<Rgb> palette;
  Registers indices;
  if (exact_palette(img, palette, indices)) {
    for (Rgb& c : palette) c = shown(c);
  } else {
    indices.reset();  // dithering builds its own: the two never live at once
    palette = uint64_t(w) * h < (uint64_t(1) << 24) ? quantise(histogram_cells<uint32_t>(img))
                                                    : quantise(histogram_cells<uint64_t>(img));
    for (Rgb& c : palette) c = shown(c);
    indices = dither(img, palette);
  }

  std::string out;
  // Grown in place: photographs take about a byte a pixel or less, and
  // untouched capacity costs no memory.
  out.reserve(std::min<size_t>(max_output, size_t(w) * h + 4096));
  out = "\x1bP9;1;0q";
  out += fmt::format("\"1;1;{};{}", w, h);
  for (size_t i = 0; i < palette.size(); ++i)
    out += fmt::format("#{};2;{};{};{}", i, percent(palette[i].r), percent(palette[i].g), percent(palette[i].b));

  // The text is written through a cursor into the string, which is kept
  // longer than what is written so far: room for a run of entries is made
  // before they are written, so writing them checks nothing.
  size_t length = out.size();
  auto room = [&](size_t more) {
    if (out.size() - length < more) out.resize(length + more + (size_t(1) << 16));
    return out.data() + length;
  };
  const auto too_long = [&] {
    return base::fail(fmt::format("the output would be longer than the longest string the host holds ({} characters)",
                                  max_output));
  };

  // One band is six rows. Its registers are taken in the order they first
  // appear (column by column, each column from the top), and each one's line
  // lists the columns it paints as (column << 6 | six-bit mask) entries, in
  // column order: the band is counted in one pass over its pixels, and the
  // entries of every register are placed in one flat array in a second.
  const size_t registers = palette.size();
  std::vector<uint32_t> seen(registers, 0), counts(registers, 0), next_entry(registers, 0), current(registers, 0);
  std::vector<uint32_t> entries;
  std::vector<uint16_t> order;
  order.reserve(registers);
  // Pass marks: the column plus one, with this bit in the second pass.
  constexpr uint32_t kPlacing = uint32_t(1) << 31;
  // A line is written a slice of entries at a time, each slice with room for
  // its worst case (every entry a gap and a mark, each a run of up to twelve
  // characters), so the text never passes the bound by more than a slice.
  constexpr size_t kSlice = 1024, kPerEntry = 24;
  for (uint32_t top = 0; top < h; top += 6) {
    const uint32_t rows = std::min<uint32_t>(6, h - top);
    const int16_t* line[6];
    for (uint32_t r = 0; r < rows; ++r) line[r] = &indices[size_t(top + r) * w];
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t r = 0; r < rows; ++r) {
        const int16_t c = line[r][x];
        if (c == UNPAINTED || seen[size_t(c)] == x + 1) continue;
        seen[size_t(c)] = x + 1;
        if (counts[size_t(c)]++ == 0) order.push_back(uint16_t(c));
      }
    }
    size_t total = 0;
    for (uint16_t c : order) next_entry[c] = uint32_t(total), total += counts[c];
    if (entries.size() < total) entries.resize(total);
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t r = 0; r < rows; ++r) {
        const int16_t c = line[r][x];
        if (c == UNPAINTED) continue;
        if (seen[size_t(c)] != ((x + 1) | kPlacing)) {
          seen[size_t(c)] = (x + 1) | kPlacing;
          current[size_t(c)] = next_entry[size_t(c)]++;
          entries[current[size_t(c)]] = x << 6;
        }
        entries[current[size_t(c)]] |= 1u << r;
      }
    }
    for (size_t k = 0; k < order.size(); ++k) {
      const uint16_t reg = order[k];
      const uint32_t* entry = &entries[next_entry[reg] - counts[reg]];
      const uint32_t* const last = entry + counts[reg];
      char* o = room(8);
      if (k) *o++ = '$';
      *o++ = '#';
      o = std::to_chars(o, o + 4, reg).ptr;
      // Runs of one character are repeated with !count when that is shorter.
      char pending = 0;
      uint32_t run = 0;
      auto flush = [&] {
        if (run >= 4) {
          *o++ = '!';
          o = std::to_chars(o, o + 10, run).ptr;
          *o++ = pending;
        } else {
          for (uint32_t i = 0; i < run; ++i) *o++ = pending;
        }
      };
      uint32_t at = 0;
      while (entry != last) {
        length = size_t(o - out.data());
        if (length > max_output) return too_long();
        o = room(kSlice * kPerEntry + 16);
        const uint32_t* const stop = entry + std::min<size_t>(kSlice, size_t(last - entry));
        for (; entry != stop; ++entry) {
          const uint32_t x = *entry >> 6;
          if (x > at) {
            flush();
            pending = '?', run = x - at;
          }
          const char ch = char(63 + (*entry & 63));
          if (ch != pending) flush(), pending = ch, run = 0;
          ++run;
          at = x + 1;
        }
      }
      flush();
      length = size_t(o - out.data());
      if (length > max_output) return too_long();
      seen[reg] = 0, counts[reg] = 0;
    }
    order.clear();
    if (top + 6 < h) *room(1) = '-', ++length;
  }
  out.resize(length);
  out += "\x1b\\";
  if (out.size() > max_output) return too_long();
  return out;
}

std::optional<uint64_t> sixel_work_bytes(uint32_t width, uint32_t height, uint32_t source_width,
                                         uint32_t source_height) {
  // Every product of two 32-bit values fits in 64 bits; the sums and the
  // scaling by bytes per pixel are checked.
  auto mul = [](uint64_t a, uint64_t b) -> std::optional<uint64_t> {
    if (a != 0 && b > UINT64_MAX / a) return std::nullopt;
    return a * b;
  };
  auto add = [](std::optional<uint64_t> a, std::optional<uint64_t> b) -> std::optional<uint64_t> {
    if (!a || !b || *b > UINT64_MAX - *a) return std::nullopt;
    return *a + *b;
  };
  const uint64_t pixels = uint64_t(width) * height;
  std::optional<uint64_t> bytes = add(mul(pixels, 6), mul(width, 48));
  if (source_width && source_height && (source_width != width || source_height != height)) {
    uint64_t pass = std::min(uint64_t(width) * source_height, uint64_t(source_width) * height);
    bytes = add(bytes, mul(pass, 16));
  }
  return bytes;
}

namespace {

base::Status check_work_budget(uint32_t width, uint32_t height, uint32_t source_width, uint32_t source_height) {
  auto bytes = sixel_work_bytes(width, height, source_width, source_height);
  if (bytes && *bytes <= kSixelWorkBudget) return {};
  std::string need = bytes ? fmt::format("{} bytes", *bytes) : "more bytes than a 64-bit count holds";
  std::string what = source_width ? fmt::format("resampling {}x{} pixels to {}x{}", source_width, source_height, width,
                                                height)
                                  : fmt::format("a target of {}x{} pixels", width, height);
  return base::fail(fmt::format("{} needs {}, more than the budget of {} bytes", what, need, kSixelWorkBudget));
}

}  // namespace

base::Result<std::string> encode_sixel(const uint8_t* bytes, size_t size, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return base::fail("Target SIXEL dimensions must be greater than zero");
  // A target past the budget is refused before the bytes are decoded.
  if (auto fits = check_work_budget(width, height, 0, 0); !fits) return base::fail("Failed to encode SIXEL: " + fits.error().message);
  try {
    auto decoded = decode_image(std::span(bytes, size), kMaxDecodedPixels);
    if (!decoded) return base::fail("Failed to decode image: " + decoded.error().message);
    RgbaImage image = std::move(decoded).value();
    if (image.width != width || image.height != height) {
      if (auto fits = check_work_budget(width, height, image.width, image.height); !fits)
        return base::fail("Failed to encode SIXEL: " + fits.error().message);
      image = resize_lanczos3(image, width, height);
    }
    auto sixel = write_sixel(image);
    if (!sixel) return base::fail("Failed to encode SIXEL: " + sixel.error().message);
    return sixel;
  } catch (const std::bad_alloc&) {
    return base::fail("Failed to encode SIXEL: out of memory");
  }
}

}  // namespace vorn::term
