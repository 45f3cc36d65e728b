/*
 * Checks the lookup of bundled images by bare name, along with what it logs on success and on
 * failure.
 */
#include "prefpane/widgets/ImageExtensions.h"

#include <gtest/gtest.h>

#include "platform/syslog/SystemLog.h"

namespace {

TEST(ImageExtensionsTest, ImagesOfThePaneAreFoundByName) {
  for (const char* name : {"edit", "info", "tollan_64"}) {
    tollan::SystemLogCapture log;
    QImage image = bundleImageNamed(name);
    EXPECT_FALSE(image.isNull()) << name;
    tollan::systemLogFlush();
    EXPECT_EQ(log.count("not found"), 0u) << name;
  }
  EXPECT_EQ(bundleImageNamed("tollan_64").size(), QSize(64, 64));
}

TEST(ImageExtensionsTest, AMissingImageIsLoggedByName) {
  // "edit.png" fails because the lookup wants a file whose name without its last extension is
  // "edit.png". A slash or an empty name is turned down before the folder is searched.
  for (const char* name : {"no_such_image", "edit.png", "../images/edit", ""}) {
    tollan::SystemLogCapture log;
    EXPECT_TRUE(bundleImageNamed(name).isNull()) << name;
    tollan::systemLogFlush();
    EXPECT_TRUE(log.contains(std::string("Bundle image \"") + name + "\" not found")) << name;
  }
}

}  // namespace
