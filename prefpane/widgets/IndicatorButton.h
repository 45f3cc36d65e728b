// How the pane's check box and radio button paint themselves: the style's indicator, then the
// button's title through the cell's own etched title drawing, then a focus frame around the title.
// Each cell's paintEvent calls it with the style parts of its kind and its drawTitle.
#pragma once

#include <QRectF>
#include <QStyle>

#include "prefpane/widgets/AttributedString.h"

class QAbstractButton;
class QPainter;
class QStyleOptionButton;

namespace tollan {

// Where the style puts a kind of button's indicator and contents, and how it draws the indicator.
struct IndicatorButtonParts {
  QStyle::SubElement indicator;
  QStyle::PrimitiveElement indicatorPrimitive;
  QStyle::SubElement contents;
};

inline constexpr IndicatorButtonParts kCheckBoxParts{
    QStyle::SE_CheckBoxIndicator, QStyle::PE_IndicatorCheckBox, QStyle::SE_CheckBoxContents};
inline constexpr IndicatorButtonParts kRadioButtonParts{QStyle::SE_RadioButtonIndicator,
                                                        QStyle::PE_IndicatorRadioButton,
                                                        QStyle::SE_RadioButtonContents};

// A cell's title drawing: the title in `frame`, etched as the cell is enabled or not.
using TitleDrawing = QRectF (*)(QPainter* painter,
                                const tollan::AttributedString& title,
                                const QRectF& frame,
                                bool enabled);

// Paints `button` from within its paintEvent; `option` is the button's own style option (its
// initStyleOption is not reachable from here).
void paintIndicatorButton(QAbstractButton& button,
                          const QStyleOptionButton& option,
                          const IndicatorButtonParts& parts,
                          TitleDrawing drawTitle);

}  // namespace tollan
