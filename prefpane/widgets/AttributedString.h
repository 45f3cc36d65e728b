// Styled text as the pane's cells draw it: a title made of runs, each with its own character
// format (font, colours, underline). Cells that restyle a title take the attributes of its first
// run and lay the whole text out with them; the camera list's name cell draws one as it is.
//
//   tollan::AttributedString title{{"Visit ", plain}, {"our website", bold}};
//   tollan::AttributedString link = title.withFirstRunAttributes();   // one run, "plain"
//   throughout link.draw(&painter, rect, Qt::AlignLeft | Qt::AlignVCenter);
#pragma once

#include <QList>
#include <QRectF>
#include <QString>
#include <QTextCharFormat>

class QPainter;

namespace tollan {

struct TextRun {
  QString text;
  QTextCharFormat format;
};

class AttributedString {
 public:
  AttributedString() = default;
  AttributedString(std::initializer_list<TextRun> runs) : runs_(runs) {}
  // One run of `text` in `format`.
  AttributedString(const QString& text, const QTextCharFormat& format);

  const QList<TextRun>& runs() const { return runs_; }
  void append(const TextRun& run) { runs_.append(run); }
  QString string() const;
  bool isEmpty() const { return string().isEmpty(); }

  // The attributes of the first character; an empty format for an empty string.
  QTextCharFormat firstRunAttributes() const;
  // The whole text as one run in the first run's attributes, with `overrides` merged over them.
  AttributedString withFirstRunAttributes(const QTextCharFormat& overrides = {}) const;

  // The size the text takes on one line.
  QSizeF size() const;
  // Draws the text on one line inside `frame`, placed by `alignment`; answers the rectangle the
  // text took.
  QRectF draw(QPainter* painter, const QRectF& frame, Qt::Alignment alignment) const;
  // Draws the text with its top-left corner at `point`.
  void drawAtPoint(QPainter* painter, const QPointF& point) const;

 private:
  QList<TextRun> runs_;
};

}  // namespace tollan
