// Multi-frame files written with the codec libraries, for the tests of frame extraction and
// frame counting. Free of any test framework, so the GoogleTest and the QtTest suites both
// use them.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// "anim.gif" in dir: an animated GIF of `frames` frames on 24 x 16 whose frames build on
// each other: small rectangles drawn over what is there, some with disposals and
// transparency, every fourth with a table of its own (so some frames decode as true
// colour). Frame k shows for (k + 2) hundredths of a second. With plays other than 1 it
// has a looping block (0: for ever, else that many plays); without, it plays once.
// Returns its path, or "" when it could not be written.
std::string WriteAnimation(const std::filesystem::path& dir, int frames, int plays = 1);

// "pages.tif" in dir: a TIFF of `pages` pages, each 8 x 6 in a flat grey of
// 40 * (page + 1). Returns its path, or "" when it could not be written.
std::string WriteMultiPageTiff(const std::filesystem::path& dir, int pages);

}  // namespace testsupport
