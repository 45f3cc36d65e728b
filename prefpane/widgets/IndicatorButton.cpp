/*
 * Asks the button's style for the indicator and contents rectangles, then paints from them,
 * leaving the title's look to the function the caller passes in.
 */
#include "prefpane/widgets/IndicatorButton.h"

#include <QAbstractButton>
#include <QStyleOptionButton>
#include <QStylePainter>

#include "prefpane/widgets/ButtonTitles.h"

namespace tollan {

void paintIndicatorButton(QAbstractButton& button,
                          const QStyleOptionButton& option,
                          const IndicatorButtonParts& parts,
                          TitleDrawing drawTitle) {
  QStylePainter painter(&button);
  QStyle* style = button.style();
  // A copy is narrowed to the indicator, as the full option is still needed to find the contents.
  QStyleOptionButton indicator = option;
  indicator.rect = style->subElementRect(parts.indicator, &option, &button);
  painter.drawPrimitive(parts.indicatorPrimitive, indicator);

  const tollan::AttributedString title = buttonTitle(button, QPalette::WindowText);
  const QRectF contents = style->subElementRect(parts.contents, &option, &button);
  // These 2 pixels leave room for the focus frame, which reaches as far left of the title.
  const QRectF frame = titleFrame(contents.adjusted(2, 0, 0, 0), title);
  drawTitle(&painter, title, frame, button.isEnabled());
  if (button.hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(&button);
    // The larger margin below also takes in an etch drawn one pixel under the title.
    focus.rect = frame.toAlignedRect().adjusted(-2, -1, 2, 2);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

}  // namespace tollan
