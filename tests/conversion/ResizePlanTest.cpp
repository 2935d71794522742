// The size rules of a resizing run, as a table: picture size in, planned size out.
#include <gtest/gtest.h>

#include "conversion/Pipeline.h"

using namespace conversion;

TEST(ResizePlan, RulesShrinkKeepingTheAspectAndNeverEnlarge) {
  // Rows are filled by position. KeepSide reads only the side that byWidth picks, so the other one
  // is set to 999 to show that it has no effect. Where resample is false, ow and oh are
  // placeholders and are not compared.
  struct Case {
    const char* what;
    ResizeRule rule;
    int w, h;          // the box (LongEdge: w)
    bool byWidth;
    int percent;
    uint32_t sw, sh;   // the picture
    bool resample;
    long ow, oh;
  } cases[] = {
      {"keep width", ResizeRule::KeepSide, 100, 999, true, 100, 400, 300, true, 100, 75},
      {"keep height", ResizeRule::KeepSide, 999, 100, false, 100, 400, 300, true, 133, 100},
      {"keep width, smaller picture", ResizeRule::KeepSide, 500, 500, true, 100, 400, 300, false, 0, 0},
      {"fit, wide picture", ResizeRule::Fit, 200, 200, true, 100, 800, 400, true, 200, 100},
      {"fit, tall picture", ResizeRule::Fit, 200, 200, true, 100, 400, 800, true, 100, 200},
      {"fit, height binds", ResizeRule::Fit, 300, 100, true, 100, 400, 300, true, 133, 100},
      {"fit, one side over", ResizeRule::Fit, 500, 200, true, 100, 400, 300, true, 267, 200},
      {"fit, within the box", ResizeRule::Fit, 500, 500, true, 100, 400, 300, false, 0, 0},
      {"fit, thin picture keeps a pixel", ResizeRule::Fit, 10, 10, true, 100, 10000, 1, true, 10, 1},
      {"50%, half a pixel rounds up", ResizeRule::Percent, 0, 0, true, 50, 401, 300, true, 201, 150},
      {"1% of a small picture", ResizeRule::Percent, 0, 0, true, 1, 30, 20, true, 1, 1},
      {"100%", ResizeRule::Percent, 0, 0, true, 100, 400, 300, false, 0, 0},
      {"long edge, wide", ResizeRule::LongEdge, 100, 0, true, 100, 400, 300, true, 100, 75},
      {"long edge, tall", ResizeRule::LongEdge, 100, 0, true, 100, 300, 400, true, 75, 100},
      {"long edge, square", ResizeRule::LongEdge, 100, 0, true, 100, 300, 300, true, 100, 100},
      {"long edge rounds to the nearest pixel", ResizeRule::LongEdge, 1600, 0, true, 100, 2000, 2667, true, 1200, 1600},
      {"keep width rounds", ResizeRule::KeepSide, 150, 999, true, 100, 1600, 1200, true, 150, 113},
      {"keep height rounds", ResizeRule::KeepSide, 999, 100, false, 100, 200, 300, true, 67, 100},
      {"long edge, shorter picture", ResizeRule::LongEdge, 500, 0, true, 100, 400, 300, false, 0, 0},
  };
  for (const Case& c : cases) {
    RunSettings s;
    s.kind = RunKind::Resize;
    s.resizeRule = c.rule;
    s.width = c.w;
    s.height = c.h;
    s.keepByWidth = c.byWidth;
    s.percent = c.percent;
    const ResizePlan plan = PlanResize(s, c.sw, c.sh);
    // A picture already small enough is not skipped: the plan carries on without resampling.
    EXPECT_EQ(plan.skip, SkipReason::None) << c.what;
    EXPECT_EQ(plan.resample, c.resample) << c.what;
    EXPECT_FALSE(plan.expand) << c.what;
    if (c.resample) {
      EXPECT_EQ(plan.width, c.ow) << c.what;
      EXPECT_EQ(plan.height, c.oh) << c.what;
    }
  }
}

// 400 x 400 in a box of 200 x 100 is scaled by the smaller of 200/400 and 100/400, so it becomes
// 100 x 100 under both rules, even KeepSide, which otherwise looks at one side only.
TEST(ResizePlan, PaddingMakesEveryRuleWithABoxExact) {
  // With the background colour the box is the output, the picture fitted inside.
  for (ResizeRule rule : {ResizeRule::KeepSide, ResizeRule::Fit}) {
    RunSettings s;
    s.kind = RunKind::Resize;
    s.resizeRule = rule;
    s.width = 200;
    s.height = 100;
    s.useBackColor = true;
    const ResizePlan plan = PlanResize(s, 400, 400);
    EXPECT_TRUE(plan.resample && plan.expand);
    // The plan's width and height are those of the fitted picture; expand is what tells that the
    // output is filled up to the box.
    EXPECT_EQ(plan.width, 100);
    EXPECT_EQ(plan.height, 100);
  }
}
