// The export's springs: cursor lookup along the recorded samples, clicks and presses, opacity, zoom
// lookup and the four springs as the pipeline drives them frame by frame.
#include <gtest/gtest.h>

#include <cmath>

#include "native-media/export/animation.hpp"

namespace quorvan::native_media::export_ {
namespace {

VexCursorData sample(double t, float x, float y, std::string kind = "") { return {x, y, t, std::move(kind)}; }
VexInputEvent event(std::string type, double t) {
  VexInputEvent e;
  e.type = std::move(type);
  e.timestamp = t;
  return e;
}
VexZoomKeyframe keyframe(double t, double d, float level, float cx = -1, float cy = -1) {
  VexZoomKeyframe k;
  k.timestamp = t;
  k.duration = d;
  k.zoomLevel = level;
  k.centerX = cx;
  k.centerY = cy;
  return k;
}

struct Frame {
  VexCursorState cursor;
  VexZoomState zoom;
  float dt;
};

// One frame in the pipeline's order of calls.
Frame run_frame(VexAnimation& a, double t_s, bool clicks = true, double fps = 60) {
  Frame f;
  f.dt = a.vex_update_frame_timing(t_s, 1.0 / fps);
  a.vex_get_cursor_at_time(f.cursor, clicks, t_s * 1000, 1.0f);
  a.vex_apply_cursor_spring(&f.cursor, f.dt);
  f.cursor.clickScale = a.vex_apply_click_spring(f.dt);
  f.cursor.opacity = a.vex_get_cursor_opacity(t_s * 1000, f.cursor.x, f.cursor.y);
  f.zoom = a.vex_get_zoom_at_time(t_s, t_s * 1000);
  f.zoom.level = a.vex_apply_zoom_level_spring(f.zoom.level, f.dt);
  a.vex_apply_zoom_center_spring(&f.zoom, f.cursor.x, f.cursor.y, f.dt);
  return f;
}

TEST(Springs, StepResponseSettles) {
  struct Case {
    const char* name;
    VexSpringParams p;
  };
  for (const Case& c : {Case{"cursor", {470, 70, 3}}, Case{"zoom centre", {200, 40, 2.25f}},
                        Case{"press", {700, 30, 1}}, Case{"zoom level", {55, 23, 3}}}) {
    VexSpring1D s{0, 0, c.p.stiffness, c.p.damping, c.p.mass};
    float peak = 0;
    for (int i = 0; i < 180; ++i) {
      vex_spring_step(s, 1.0f, 1.0f / 60);
      peak = std::max(peak, s.value);
    }
    EXPECT_NEAR(s.value, 1.0f, 1e-3) << c.name;
    EXPECT_NEAR(s.velocity, 0.0f, 1e-2) << c.name;
    EXPECT_LT(peak, 1.5f) << c.name;
  }
}

TEST(Springs, SubStepsNeverExceedASixtiethAndLongGapsCountAsATenth) {
  const VexSpring1D start{0, 0, 470, 70, 3};
  // A 0.1 s step is six sub-steps of 1/60 s.
  VexSpring1D by_hand = start;
  for (int i = 0; i < 6; ++i) {
    const float a = (-by_hand.damping * by_hand.velocity - by_hand.stiffness * (by_hand.value - 1)) / by_hand.mass;
    by_hand.velocity += a / 60.0f;
    by_hand.value += by_hand.velocity / 60.0f;
  }
  VexSpring1D stepped = start;
  vex_spring_step(stepped, 1, 0.1f);
  EXPECT_NEAR(stepped.value, by_hand.value, 1e-4);
  EXPECT_NEAR(stepped.velocity, by_hand.velocity, 1e-3);
  // One Euler step of 0.1 s would land elsewhere entirely.
  VexSpring1D single = start;
  single.velocity += (470.0f / 3) * 0.1f;
  single.value += single.velocity * 0.1f;
  EXPECT_GT(std::fabs(single.value - stepped.value), 0.5f);

  VexSpring2D half{0, 0, 0, 0, 200, 40, 2.25f}, tenth = half;
  vex_spring_step(half, 1, -1, 0.5f);
  vex_spring_step(tenth, 1, -1, 0.1f);
  EXPECT_EQ(half.x, tenth.x);
  EXPECT_EQ(half.y, tenth.y);
  EXPECT_EQ(half.vx, tenth.vx);
  VexSpring1D still = start;
  vex_spring_step(still, 1, 0);
  vex_spring_step(still, 1, -0.2f);
  EXPECT_EQ(still.value, 0);
  EXPECT_EQ(still.velocity, 0);
}

TEST(Springs, AMasslessSpringJumpsInsteadOfGoingToNaN) {
  VexSpring1D s{0, 0, 470, 70, 0};
  vex_spring_step(s, 0.7f, 1.0f / 60);
  EXPECT_EQ(s.value, 0.7f);
  VexAnimation a(std::span<const VexCursorData>{}, {}, {});
  a.vex_anim_init();
  a.vex_anim_set_spring_config(true, true, {470, 70, 0}, {200, 40, -1});
  a.vex_anim_begin_segment();
  run_frame(a, 0.1);
  VexCursorState c;
  c.x = 0.9f;
  a.vex_apply_cursor_spring(&c, 1.0f / 60);
  EXPECT_FALSE(std::isnan(c.x));
  EXPECT_FLOAT_EQ(c.x, 0.9f);
}

TEST(CursorLookup, CatmullRomThroughTheSamples) {
  const std::vector<VexCursorData> samples{sample(0, 0.2f, 0.2f, "pointingHand"), sample(100, 0.4f, 0.4f, "iBeam"),
                                           sample(200, 0.6f, 0.6f, ""), sample(300, 0.8f, 0.8f)};
  VexAnimation a(samples, {}, {});
  struct Case {
    double t;
    float x;
    std::string_view kind;
  };
  for (const Case& c : {Case{150, 0.5f, "iBeam"}, Case{0, 0.2f, "pointingHand"}, Case{-50, 0.2f, "pointingHand"},
                        Case{300, 0.8f, "arrow"}, Case{400, 0.8f, "arrow"},
                        // The end segments repeat their end sample, so they bend towards it.
                        Case{50, 0.2875f, "pointingHand"}, Case{250, 0.7125f, "arrow"}}) {
    VexCursorState s;
    a.vex_get_cursor_at_time(s, false, c.t, 1.5f);
    EXPECT_NEAR(s.x, c.x, 1e-5) << c.t;
    EXPECT_NEAR(s.y, c.x, 1e-5) << c.t;
    EXPECT_EQ(s.cursorType, c.kind) << c.t;
    EXPECT_EQ(s.size, 1.5f);
    EXPECT_EQ(s.clickScale, 1.0f);
    EXPECT_EQ(s.opacity, 1.0f);
  }
}

TEST(CursorLookup, NoneOrOneSampleNeverReachesOutsideTheList) {
  VexCursorState s;
  VexAnimation none(std::span<const VexCursorData>{}, {}, {});
  none.vex_get_cursor_at_time(s, true, 100, 1);
  EXPECT_EQ(s.x, 0.5f);
  EXPECT_EQ(s.y, 0.5f);
  EXPECT_EQ(s.cursorType, "arrow");

  const std::vector<VexCursorData> one{sample(500, 0.3f, 0.7f, "crosshair")};
  const std::vector<VexInputEvent> events{event("mouseDown", 450)};
  VexAnimation single(one, {}, events);
  for (double t : {0.0, 500.0, 10000.0}) {
    single.vex_get_cursor_at_time(s, true, t, 1);
    EXPECT_EQ(s.x, 0.3f) << t;
    EXPECT_EQ(s.y, 0.7f) << t;
    EXPECT_EQ(s.cursorType, "crosshair") << t;
  }
  single.vex_get_cursor_at_time(s, true, 500, 1);
  EXPECT_TRUE(s.clicking) << "one sample still shows its clicks";
  EXPECT_TRUE(single.pressed());
}

TEST(CursorLookup, ClickEffectAndPressedFlag) {
  const std::vector<VexCursorData> samples{sample(0, 0.5f, 0.5f), sample(5000, 0.5f, 0.5f)};
  const std::vector<VexInputEvent> events{event("mouseDown", 1000), event("keypress", 1100), event("mouseUp", 1200)};
  VexAnimation a(samples, {}, events);
  struct Case {
    double t;
    bool with_clicks;
    bool clicking;
    float progress;
    bool pressed;
  };
  for (const Case& c : {Case{999, true, false, 0, false}, Case{1000, true, true, 0, true},
                        Case{1150, true, true, 0.5f, true}, Case{1250, true, true, 0.8333f, false},
                        Case{1300, true, false, 0, false}, Case{1150, false, false, 0, true}}) {
    VexCursorState s;
    a.vex_get_cursor_at_time(s, c.with_clicks, c.t, 1);
    EXPECT_EQ(s.clicking, c.clicking) << c.t;
    EXPECT_NEAR(s.clickProgress, c.progress, 1e-3) << c.t;
    EXPECT_EQ(a.pressed(), c.pressed) << c.t;
  }
  // The configured duration applies; one not greater than 0 means 300 ms.
  a.set_click_effect_duration_ms(600);
  VexCursorState s;
  a.vex_get_cursor_at_time(s, true, 1450, 1);
  EXPECT_TRUE(s.clicking);
  EXPECT_NEAR(s.clickProgress, 0.75f, 1e-4);
  a.set_click_effect_duration_ms(0);
  EXPECT_EQ(a.click_effect_duration_ms(), 300);
  a.vex_anim_init();
  a.set_click_effect_duration_ms(600);
  a.vex_anim_init();
  EXPECT_EQ(a.click_effect_duration_ms(), 600) << "init keeps the export's click duration";
}

TEST(CursorSpring, PressScaleSnapsOnASegmentsFirstFrameThenMoves) {
  const std::vector<VexCursorData> samples{sample(0, 0.5f, 0.5f), sample(10000, 0.5f, 0.5f)};
  const std::vector<VexInputEvent> events{event("mouseDown", 900), event("mouseUp", 2000)};
  VexAnimation a(samples, {}, events);
  a.vex_anim_init();
  a.vex_anim_begin_segment();
  EXPECT_EQ(run_frame(a, 1.0).cursor.clickScale, 0.85f) << "snapped while pressed";
  a.vex_anim_begin_segment();
  EXPECT_EQ(run_frame(a, 0.5).cursor.clickScale, 1.0f) << "snapped while up";
  float last = 1.0f;
  for (double t = 0.5 + 1.0 / 60; t < 1.5; t += 1.0 / 60) {
    const float scale = run_frame(a, t).cursor.clickScale;
    if (t > 0.9 && t < 0.95) {
      EXPECT_LT(scale, last);
    }
    last = scale;
  }
  EXPECT_NEAR(last, 0.85f, 0.01f);
  for (double t = 1.5; t < 3; t += 1.0 / 60) last = run_frame(a, t).cursor.clickScale;
  EXPECT_NEAR(last, 1.0f, 0.01f);
}

TEST(CursorSpring, SmoothingDeadZoneAndRawCursor) {
  std::vector<VexCursorData> samples{sample(0, 0.2f, 0.2f), sample(500, 0.2f, 0.2f), sample(1000, 0.2f, 0.2f), sample(1001, 0.8f, 0.2f),
                                     sample(5000, 0.8f, 0.2f)};
  VexAnimation a(samples, {}, {});
  a.vex_anim_init();
  a.vex_anim_begin_segment();
  Frame f = run_frame(a, 0.5);
  EXPECT_EQ(f.cursor.x, 0.2f) << "the first frame jumps to the cursor";
  EXPECT_EQ(f.cursor.motion, 0);
  f = run_frame(a, 1.05);
  EXPECT_GT(f.cursor.x, 0.2f);
  EXPECT_LT(f.cursor.x, 0.8f) << "the spring follows, it does not jump";
  EXPECT_GT(f.cursor.motion, 0);
  EXPECT_LE(f.cursor.motion, 20);
  float vx = 0, vy = 1;
  a.vex_get_cursor_velocity(&vx, &vy);
  EXPECT_GT(vx, 0);
  EXPECT_EQ(vy, 0);
  a.vex_get_cursor_velocity(&vx, nullptr);
  EXPECT_EQ(vx, 0) << "an absent output zeroes the other";

  // A move of less than 0.003 does not move the target: the spring keeps settling on the old one.
  VexAnimation b(std::span<const VexCursorData>{}, {}, {});
  b.vex_anim_init();
  b.vex_anim_begin_segment();
  VexCursorState c;
  c.x = c.y = 0.4f;
  b.vex_apply_cursor_spring(&c, 1.0f / 60);
  b.vex_apply_zoom_center_spring(&f.zoom, 0.4f, 0.4f, 1.0f / 60);  // ends the snap
  for (int i = 0; i < 120; ++i) {
    c.x = 0.4025f;
    c.y = 0.4f;
    b.vex_apply_cursor_spring(&c, 1.0f / 60);
  }
  EXPECT_NEAR(c.x, 0.4f, 1e-5);
  c.x = 0.41f;
  c.y = 0.4f;
  for (int i = 0; i < 120; ++i) b.vex_apply_cursor_spring(&(c = VexCursorState{0.41f, 0.4f}), 1.0f / 60);
  EXPECT_NEAR(c.x, 0.41f, 1e-4);

  // Raw cursor: smoothing off, or a segment that asks for it.
  for (int mode = 0; mode < 2; ++mode) {
    VexAnimation r(samples, {}, {});
    r.vex_anim_init();
    if (mode == 0) r.vex_anim_set_spring_config(false, true, {470, 70, 3}, {200, 40, 2.25f});
    r.vex_set_force_no_cursor_spring(mode == 1);
    r.vex_anim_begin_segment();
    run_frame(r, 0.5);
    const Frame raw = run_frame(r, 1.05);
    VexCursorState looked_up;
    r.vex_get_cursor_at_time(looked_up, false, 1050, 1);
    EXPECT_EQ(raw.cursor.x, looked_up.x) << mode;
    EXPECT_GT(raw.cursor.x, 0.79f) << mode;
    EXPECT_EQ(raw.cursor.motion, 0) << mode;
  }
}

TEST(CursorOpacity, FadesWhileRestingOrTypingWithAFloor) {
  std::vector<VexCursorData> samples;
  for (int i = 0; i <= 60; ++i) samples.push_back(sample(i * 1000.0 / 60, 0.1f + 0.01f * float(i), 0.5f));
  samples.push_back(sample(5000, 0.7f, 0.5f));  // rests from 1 s on, then leaves at 5 s
  samples.push_back(sample(5500, 0.2f, 0.5f));
  samples.push_back(sample(9000, 0.2f, 0.5f));
  VexAnimation a(samples, {}, {});
  a.vex_anim_init();
  std::vector<float> opacity;
  for (int i = 0; i < 180; ++i) opacity.push_back(a.vex_get_cursor_opacity(i * 1000.0 / 60, samples[std::min(i, 60)].x, 0.5f));
  EXPECT_EQ(opacity[59], 1.0f) << "moving";
  // Resting from 1 s: the fade starts once 500 ms have passed and reaches 0.3 in nine frames.
  const int start = 60 + 31;
  EXPECT_EQ(opacity[start - 1], 1.0f);
  EXPECT_NEAR(opacity[start], 0.92f, 1e-5);
  EXPECT_NEAR(opacity[start + 7], 0.36f, 1e-5);
  EXPECT_EQ(opacity[start + 8], 0.3f);
  EXPECT_EQ(opacity[179], 0.3f) << "never below 0.3";
  // Movement brings it back by 0.08 per frame.
  EXPECT_NEAR(a.vex_get_cursor_opacity(5100, 0.6f, 0.5f), 0.38f, 1e-5);
  EXPECT_NEAR(a.vex_get_cursor_opacity(5117, 0.5f, 0.5f), 0.46f, 1e-5);

  struct Typing {
    double key_at;
    float want;
  };
  for (const Typing& k : {Typing{2000, 0.92f}, Typing{1900, 0.92f}, Typing{1850, 1.0f}, Typing{2010, 1.0f}}) {
    const std::vector<VexInputEvent> events{event("keypress", k.key_at)};
    // A take with cursor samples: without any there is no cursor to fade.
    const std::vector<VexCursorData> one{sample(0, 0.1f, 0.1f)};
    VexAnimation b(one, {}, events);
    b.vex_anim_init();
    b.vex_get_cursor_opacity(1000, 0.1f, 0.1f);
    EXPECT_NEAR(b.vex_get_cursor_opacity(2000, 0.2f, 0.2f), k.want, 1e-5) << "key at " << k.key_at;
  }
}

TEST(Zoom, KeyframeLookupAndTheSnapOfASegmentsFirstFrame) {
  const std::vector<VexCursorData> samples{sample(0, 0.9f, 0.1f), sample(100000, 0.9f, 0.1f)};
  const std::vector<VexZoomKeyframe> keys{keyframe(1, 2, 2, 0.1f, 0.9f), keyframe(5, 10, 4)};
  VexAnimation a(samples, keys, {});
  a.vex_anim_init();
  a.vex_anim_begin_segment();
  Frame f = run_frame(a, 1.5);
  EXPECT_EQ(f.zoom.level, 2);
  EXPECT_FLOAT_EQ(f.zoom.centerX, 0.25f);
  EXPECT_FLOAT_EQ(f.zoom.centerY, 0.75f);
  EXPECT_FALSE(a.snap()) << "the centre spring ends the snap";

  VexZoomState none = a.vex_get_zoom_at_time(4, 4000);
  EXPECT_EQ(none.level, 1);
  EXPECT_EQ(none.centerX, 0.5f);
  const VexZoomState follow = a.vex_get_zoom_at_time(6, 6000);
  EXPECT_EQ(follow.level, 4);
  EXPECT_FLOAT_EQ(follow.centerX, 0.9f) << "a negative centre follows the cursor";
  EXPECT_FLOAT_EQ(follow.centerY, 0.1f);
  // The level moves by the spring after the snap.
  const Frame next = run_frame(a, 3.5);
  EXPECT_LT(next.zoom.level, 2);
  EXPECT_GT(next.zoom.level, 1);
  float level_velocity = 0;
  a.vex_get_zoom_velocity(nullptr, nullptr, &level_velocity);
  EXPECT_LT(level_velocity, 0);
}

TEST(Zoom, CentreFollowsTheCursorWithADeadZone) {
  VexAnimation a(std::span<const VexCursorData>{}, {}, {});
  a.vex_anim_init();
  a.vex_anim_begin_segment();
  VexZoomState z{4, -1, -1};
  a.vex_apply_zoom_center_spring(&z, 0.5f, 0.5f, 1.0f / 60);  // snap: centre := cursor
  EXPECT_EQ(z.centerX, 0.5f);
  // Inside 0.7 × 0.125 = 0.0875 of the centre nothing moves.
  for (int i = 0; i < 240; ++i) {
    z = {4, -1, -1};
    a.vex_apply_zoom_center_spring(&z, 0.58f, 0.42f, 1.0f / 60);
  }
  EXPECT_NEAR(z.centerX, 0.5f, 1e-5);
  EXPECT_NEAR(z.centerY, 0.5f, 1e-5);
  // Beyond it the centre moves just far enough to keep the cursor at the margin.
  for (int i = 0; i < 600; ++i) {
    z = {4, -1, -1};
    a.vex_apply_zoom_center_spring(&z, 0.7f, 0.5f, 1.0f / 60);
  }
  EXPECT_NEAR(z.centerX, 0.7f - 0.0875f, 2e-3);
  // Near the border the centre is clamped to keep the picture covered.
  for (int i = 0; i < 600; ++i) {
    z = {4, -1, -1};
    a.vex_apply_zoom_center_spring(&z, 1.0f, 0.0f, 1.0f / 60);
  }
  EXPECT_NEAR(z.centerX, 0.875f, 2e-3);
  EXPECT_NEAR(z.centerY, 0.125f, 2e-3);
  // Back at level 1 the centre target is the middle.
  for (int i = 0; i < 600; ++i) {
    z = {1.005f, 0.9f, 0.9f};
    a.vex_apply_zoom_center_spring(&z, 0.9f, 0.9f, 1.0f / 60);
  }
  EXPECT_NEAR(z.centerX, 0.5f, 1e-3);
}

TEST(Animation, FrameTimingAndLifecycle) {
  VexAnimation a(std::span<const VexCursorData>{}, {}, {});
  a.vex_anim_init();
  a.vex_anim_begin_segment();
  EXPECT_FLOAT_EQ(a.vex_update_frame_timing(2.0, 1.0 / 30), 1.0f / 30) << "a segment's first frame";
  EXPECT_FLOAT_EQ(a.vex_update_frame_timing(2.05, 1.0 / 30), 0.05f);
  a.vex_anim_begin_segment();
  EXPECT_FLOAT_EQ(a.vex_update_frame_timing(7.0, 1.0 / 30), 1.0f / 30);

  // Smoothing off: the springs jump and their velocities read 0.
  a.vex_anim_set_spring_config(false, false, {470, 70, 3}, {200, 40, 2.25f});
  EXPECT_EQ(a.vex_apply_zoom_level_spring(3, 1.0f / 60), 3);
  float vx = 1, vy = 1, lv = 1;
  a.vex_get_zoom_velocity(&vx, &vy, &lv);
  EXPECT_EQ(vx, 0);
  EXPECT_EQ(lv, 0);
  EXPECT_EQ(a.zoom_level_spring()->stiffness, 55) << "the level spring keeps its own constants";

  // Without springs every call passes its target through.
  a.vex_anim_cleanup();
  EXPECT_EQ(a.vex_apply_click_spring(1.0f / 60), 1.0f);
  EXPECT_EQ(a.vex_apply_zoom_level_spring(2.5f, 1.0f / 60), 2.5f);
  VexCursorState c{0.3f, 0.6f};
  a.vex_apply_cursor_spring(&c, 1.0f / 60);
  EXPECT_EQ(c.x, 0.3f);
  EXPECT_EQ(c.motion, 0);
  VexZoomState z{2, 0.1f, 0.1f};
  a.vex_apply_zoom_center_spring(&z, 0.1f, 0.1f, 1.0f / 60);
  EXPECT_EQ(z.centerX, 0.25f) << "unsmoothed but clamped";
  a.vex_get_cursor_velocity(&vx, &vy);
  EXPECT_EQ(vx, 0);
  a.vex_apply_cursor_spring(nullptr, 1.0f / 60);
  a.vex_apply_zoom_center_spring(nullptr, 0, 0, 1.0f / 60);
}

}  // namespace
}  // namespace quorvan::native_media::export_
