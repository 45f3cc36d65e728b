/*
 * Drives the view with a temporary file and simulated presses, checking the icon it shows and the
 * drag it builds. A subclass overrides the step that runs the drag, so no real drag loop starts
 * and each press returns at once with what was recorded.
 */
#include "prefpane/widgets/SNFileImageView.h"

#include <gtest/gtest.h>

#include <QDrag>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

namespace {

class SNFileImageViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure during set-up makes GoogleTest skip the test's body.
    ASSERT_TRUE(folder_.isValid());
    archive_ = folder_.filePath("tollan_logs.zip");
    QFile file(archive_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("PK\x05\x06", 4);
    view_.resize(view_.sizeHint());
    view_.show();
  }

  // What a drag that the view started carried.
  struct Seen {
    bool dragged = false;
    QList<QUrl> urls;
    QPoint hotSpot;
    QSize pixmapSize;
  };
  // The view as shown, with the platform's drag loop replaced by a look at the drag.
  class WatchedView : public SNFileImageView {
   public:
    Seen seen;

   protected:
    // Values are copied out because the view schedules the drag's deletion once this returns.
    void execDrag(QDrag* drag) override {
      seen.dragged = true;
      seen.urls = drag->mimeData()->urls();
      seen.hotSpot = drag->hotSpot();
      seen.pixmapSize = drag->pixmap().size();
    }
  };
  Seen press(QPoint at) {
    // Cleared before each press, so a press that starts no drag cannot report the one before.
    view_.seen = {};
    QTest::mousePress(&view_, Qt::LeftButton, {}, at);
    QTest::mouseRelease(&view_, Qt::LeftButton, {}, at);
    return view_.seen;
  }

  QTemporaryDir folder_;
  QString archive_;
  WatchedView view_;
};

TEST_F(SNFileImageViewTest, ShowsTheFilesIconAtItsSizeAndNothingWithoutAFile) {
  // The icon's 128 pixels plus a margin of 48 on both sides make 224.
  EXPECT_EQ(view_.sizeHint(), QSize(224, 224));
  view_.setFile(archive_);
  EXPECT_EQ(view_.file(), archive_);
  EXPECT_EQ(view_.pixmap().size(), QSize(128, 128));
  QImage icon = view_.pixmap().toImage();
  // The right size alone would also fit a fully transparent pixmap, so at least one pixel has to
  // show.
  bool drawn = false;
  for (int y = 0; y < icon.height() && !drawn; ++y)
    for (int x = 0; x < icon.width() && !drawn; ++x)
      drawn = qAlpha(icon.pixel(x, y)) > 0;
  EXPECT_TRUE(drawn);

  view_.setFile(QString());
  EXPECT_TRUE(view_.file().isEmpty());
  EXPECT_TRUE(view_.pixmap().isNull());
}

TEST_F(SNFileImageViewTest, APressDragsTheFileFromTheInnerSquare) {
  view_.setFile(archive_);
  Seen seen = press({100, 90});
  ASSERT_TRUE(seen.dragged);
  ASSERT_EQ(seen.urls.size(), 1);
  EXPECT_EQ(seen.urls.front(), QUrl::fromLocalFile(archive_));
  EXPECT_EQ(seen.hotSpot, QPoint(100 - 48, 90 - 48));
  EXPECT_EQ(seen.pixmapSize, QSize(128, 128));
  // The drag is over and gone; the file stays shown.
  QTest::qWait(20);
  // The drag is a child of the view and is deleted through the event loop, which the wait above
  // lets run.
  EXPECT_EQ(view_.findChild<QDrag*>(), nullptr);
  EXPECT_EQ(view_.file(), archive_);

  view_.setFile(QString());
  EXPECT_FALSE(press({100, 90}).dragged);
}

}  // namespace
