// The headless Wayland session the Wayland tests run in: its portal answers on the session's own bus,
// a client's colours reach the output, and nothing of it is left when it ends.
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/wayland_session.hpp"

namespace {

using quorvan::testing::WaylandSession;
using quorvan::testing::WaylandSessionTest;

class WaylandSessionFixture : public WaylandSessionTest {};

TEST_F(WaylandSessionFixture, PortalOffersScreenCastOnThePrivateBus) {
  auto version = session().screencast_version();
  ASSERT_TRUE(version) << session().error();
  EXPECT_GE(*version, 1u);
  EXPECT_TRUE(session().name_has_owner("org.freedesktop.impl.portal.desktop.wlr"));
  EXPECT_TRUE(session().name_has_owner("org.freedesktop.impl.portal.PermissionStore"));
  // The session's bus is its own: nothing outside it sees its names.
  EXPECT_NE(session().bus_address(), std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "");
  EXPECT_EQ(session().runtime_dir().parent_path(), session().folder());
}

TEST_F(WaylandSessionFixture, ClientColoursReachTheOutput) {
  WaylandSession::ClientOptions client;
  client.colors[0] = 0xff0000;
  client.colors[1] = 0x00ff00;
  client.colors[2] = 0x0000ff;
  client.colors[3] = 0xffff00;
  auto size = session().start_client(client);
  ASSERT_TRUE(size) << session().error();
  // sway tiles the only window over the whole output (no borders, no gaps).
  EXPECT_EQ(*size, "1280x720");
  auto shot = session().screenshot();
  ASSERT_TRUE(shot) << session().error();
  ASSERT_EQ(shot->width, 1280);
  ASSERT_EQ(shot->height, 720);
  struct Probe {
    int x, y;
    std::uint32_t rgb;
  };
  const Probe probes[] = {
      {320, 180, 0xff0000}, {960, 180, 0x00ff00}, {320, 540, 0x0000ff}, {960, 540, 0xffff00},
      {0, 0, 0xff0000},     {1279, 0, 0x00ff00},  {0, 719, 0x0000ff},   {1279, 719, 0xffff00},
      {639, 359, 0xff0000}, {640, 360, 0xffff00},
  };
  for (const auto& p : probes) {
    EXPECT_EQ(shot->at(p.x, p.y), p.rgb) << "at " << p.x << "," << p.y;
  }
}

TEST(WaylandSessionCleanUp, StopLeavesNoProcessAndNoFolder) {
  WaylandSession session;
  if (!session.start()) {
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    FAIL() << session.error();
  }
  ASSERT_TRUE(session.start_client({})) << session.error();
  const auto pids = session.child_pids();
  const auto folder = session.folder();
  ASSERT_GE(pids.size(), 7u);  // bus, sway, PipeWire, WirePlumber, permission store, two portals, client
  session.stop();
  for (pid_t pid : pids) {
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1) << "pid " << pid << " is still there";
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
