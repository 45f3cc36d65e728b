#include "prefpane/widgets/VLSheetDividerView.h"

#include <gtest/gtest.h>

#include "prefpane/widgets/ImageExtensions.h"
#include "prefpane/widgets/WidgetTestSupport.h"

namespace {

// Each view stretches its whole image over its bounds, whatever its width.
TEST(VLSheetDividerViewTest, StretchesItsImageOverItsBounds) {
  VLSheetDividerView divider;
  VLSheetFooterView footer;
  struct Case {
    const char* what;
    QWidget* view;
    const char* image;
    int width;
  } cases[] = {
      {"divider", &divider, "sheet_divider", 420},
      {"footer", &footer, "sheet_footer", 300},
  };
  for (const Case& c : cases) {
    const QImage image =
        bundleImageNamed(c.image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_FALSE(image.isNull()) << c.what;
    const QImage drawn = tollan::test::render(*c.view, QSize(c.width, image.height()));
    for (int y = 0; y < image.height(); ++y)
      for (int x : {0, c.width / 2, c.width - 1})
        for (int shift : {0, 8, 16, 24}) {  // each channel, within the sampling's rounding
          const int got = (tollan::test::storedAt(drawn, x, y) >> shift) & 0xff;
          const int want = (tollan::test::storedAt(image, 0, y) >> shift) & 0xff;
          EXPECT_NEAR(got, want, 2) << c.what << " at " << x << "," << y;
        }
    EXPECT_EQ(c.view->sizeHint().height(), image.height()) << c.what;
  }
}

}  // namespace
