/*
 * Checks text measuring and rasterizing with real fonts, so most expectations are loose bounds or
 * comparisons between two results rather than fixed glyph shapes. The usual path is Font, then
 * MeasureText for the extent of a string, then RasterizeText with that extent, whose Coverage is
 * scanned for nonzero pixels. Line splitting and the removal of ampersands are checked on plain
 * strings, without a font.
 */
#include "watermark/TextRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace watermark;

// The expectation records a failed creation without stopping the test, and callers dereference the
// result at once, so a usable face must be installed.
std::unique_ptr<TextFont> Font(int height, bool italic = false, int weight = 400, const char* face = "DejaVu Sans") {
  FontRequest r;
  r.faceName = face;
  r.height = height;
  r.italic = italic;
  r.weight = weight;
  auto f = TextFont::Create(r);
  EXPECT_NE(f, nullptr);
  return f;
}

TEST(TextRenderer, PositiveHeightIsTheCellNegativeTheEm) {
  auto cell = Font(22);
  EXPECT_EQ(cell->LineHeight(), 22);
  auto em = Font(-22);
  EXPECT_GT(em->LineHeight(), 22);  // ascent + descent exceed the em square
  // Height 0 names no size, yet it must still give a font with a real line height.
  EXPECT_GT(Font(0)->LineHeight(), 0);
}

TEST(TextRenderer, MeasuresTheWidestLineAndEveryLine) {
  auto f = Font(20);
  const TextExtent one = f->MeasureText("Copyright");
  EXPECT_GT(one.width, 40);
  EXPECT_EQ(one.height, 20);
  // The longer line comes first in two texts and last in one, so the width must be the maximum
  // over the lines. \n, \r\n and \r each count as one break: two lines of 20 give 40.
  for (const char* text : {"Copyright\nab", "ab\r\nCopyright", "Copyright\rab"}) {
    const TextExtent two = f->MeasureText(text);
    EXPECT_EQ(two.width, one.width) << text;
    EXPECT_EQ(two.height, 40) << text;
  }
  EXPECT_EQ(f->MeasureText("").width, 0);
  // Empty text still counts as one line.
  EXPECT_EQ(f->MeasureText("").height, 20);
}

TEST(TextRenderer, AlignsLinesInsideTheBitmap) {
  auto f = Font(20);
  const TextExtent e = f->MeasureText("WWWW\nW");
  // Goes column by column, so the first hit is the leftmost ink in rows y0 to y1 - 1; -1 means
  // those rows are blank.
  auto firstInkColumnOfRow = [](const Coverage& c, int y0, int y1) {
    for (int x = 0; x < c.width; ++x)
      for (int y = y0; y < y1; ++y)
        if (c.at(x, y)) return x;
    return -1;
  };
  // The last argument is the alignment: 0 left, 1 centre, 2 right. The bitmap is as wide as
  // "WWWW", which leaves the single W room to move.
  const Coverage left = f->RasterizeText("WWWW\nW", e.width, e.height, 0);
  const Coverage right = f->RasterizeText("WWWW\nW", e.width, e.height, 2);
  const Coverage centre = f->RasterizeText("WWWW\nW", e.width, e.height, 1);
  const int l = firstInkColumnOfRow(left, 20, 40), r = firstInkColumnOfRow(right, 20, 40),
            c = firstInkColumnOfRow(centre, 20, 40);
  EXPECT_LT(l, 3);
  EXPECT_GT(r, e.width / 2);
  EXPECT_GT(c, l);
  EXPECT_LT(c, r);
}

TEST(TextRenderer, MissingFacesFallBackAndStylesChangeTheInk) {
  auto f = Font(24, false, 400, "MS Sans Serif");
  EXPECT_FALSE(f->FamilyName().empty());
  auto ink = [](const TextFont& font, const char* text) {
    const TextExtent e = font.MeasureText(text);
    // The 8 spare columns keep ink that overhangs the measured width in the count.
    const Coverage c = font.RasterizeText(text, e.width + 8, e.height, 0);
    int n = 0;
    for (uint8_t v : c.pixels) n += v != 0;
    return n;
  };
  const int regular = ink(*f, "Hello");
  EXPECT_GT(regular, 50);
  // This and the underline check set DejaVu Sans against whatever face replaced the requested one,
  // so they rely on that face not being much heavier.
  EXPECT_GT(ink(*Font(24, false, 700), "Hello"), regular);
  FontRequest under;
  under.faceName = "DejaVu Sans";
  under.height = 24;
  under.underline = true;
  EXPECT_GT(ink(*TextFont::Create(under), "Hello"), regular);
}

TEST(TextRenderer, LineSplittingAndPrefixMarkers) {
  EXPECT_EQ(SplitLines("a\r\nb\nc\rd").size(), 4u);
  // A trailing break opens an empty last line.
  EXPECT_EQ(SplitLines("a\n").size(), 2u);
  EXPECT_EQ(StripPrefixMarkers("Tom & Jerry"), "Tom  Jerry");
  // A double ampersand leaves one, while a single one vanishes, even at the end of the text.
  EXPECT_EQ(StripPrefixMarkers("A&&B&C&"), "A&BC");
}

TEST(TextRenderer, AWindowIsTheSameCutOfTheWholeBitmap) {
  auto f = Font(22, true, 700);
  const char* text = "Wavy &text\r\nsecond line";
  const TextExtent e = f->MeasureText(text);
  const Coverage whole = f->RasterizeText(text, e.width, e.height, 2);
  // In order: the whole bitmap, an inner cut, one running past the right and bottom, one starting
  // above and to the left, and a two-row strip inside the second line.
  const CoverageWindow windows[] = {
      {0, 0, e.width, e.height}, {5, 3, 30, 25}, {e.width - 7, e.height - 9, 50, 50}, {-10, -4, 20, 30},
      {0, 23, e.width, 2}};
  for (const CoverageWindow& w : windows) {
    const Coverage part = f->RasterizeText(text, e.width, e.height, 2, w);
    // The expected part is the window clipped to the bitmap: {-10, -4, 20, 30} starts at (0, 0)
    // and keeps 10 columns and 26 rows.
    const int x0 = std::max(w.x, 0), y0 = std::max(w.y, 0);
    ASSERT_EQ(part.width, std::min(w.x + w.width, e.width) - x0) << w.x << "," << w.y;
    ASSERT_EQ(part.height, std::min(w.y + w.height, e.height) - y0) << w.x << "," << w.y;
    for (int y = 0; y < part.height; ++y)
      for (int x = 0; x < part.width; ++x) ASSERT_EQ(part.at(x, y), whole.at(x0 + x, y0 + y)) << x << "," << y;
  }
  const Coverage outside = f->RasterizeText(text, e.width, e.height, 2, {e.width, 0, 10, 10});
  EXPECT_EQ(outside.width * outside.height, 0);
  EXPECT_TRUE(outside.pixels.empty());
}

// CI installs a face with CJK characters (scripts/install-deps); DejaVu has none.
TEST(TextRenderer, CharactersTheFaceLacksComeFromAFaceThatHasThem) {
  auto f = Font(30);
  const std::string primary = f->FamilyFor(U'A');
  const std::string fallback = f->FamilyFor(U'\u4E2D');
  ASSERT_NE(fallback, primary) << "no installed face has U+4E2D; run scripts/install-deps";
  EXPECT_EQ(f->LineHeight(), 30);  // line metrics stay those of the matched face

  // A fixed 40 x 30 bitmap makes the pixel vectors equal in length, so they can be compared
  // directly.
  auto draw = [&](const char* text) { return f->RasterizeText(text, 40, 30, 0).pixels; };
  const auto missing = draw("\U0010FFFD");  // no face has it: the missing-glyph box
  int boxInk = 0;
  for (uint8_t v : missing) boxInk += v != 0;
  ASSERT_GT(boxInk, 0);
  for (const char* text : {"\u4E2D", "\u3042", "\uD55C"}) {  // Chinese, kana, Hangul
    const auto ink = draw(text);
    // A face without the character would draw the same box, so a difference shows that a real
    // glyph was found.
    EXPECT_NE(ink, missing) << text;
    EXPECT_GT(std::count_if(ink.begin(), ink.end(), [](uint8_t v) { return v != 0; }), 20) << text;
    EXPECT_GT(f->MeasureText(text).width, 10) << text;
  }
  // A character no face has keeps the matched face's box rather than failing.
  EXPECT_EQ(f->FamilyFor(U'\U0010FFFD'), primary);
}

TEST(TextRenderer, HugeHeightsAreCapped) {
  auto f = Font(-100000);
  EXPECT_LE(f->LineHeight(), 4000);
  const TextExtent e = f->MeasureText("x");
  EXPECT_GT(e.width, 0);
}

}  // namespace
