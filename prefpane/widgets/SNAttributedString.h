// Styled text as the pane's cells draw it: a title made of runs, each with its own character
// format (font, colours, underline). Cells that restyle a title take the attributes of its first
// run and lay the whole text out with them; the camera list's name cell draws one as it is.
//
//   SNAttributedString title{{"Visit ", plain}, {"our website", bold}};
//   SNAttributedString link = title.withFirstRunAttributes();   // one run, "plain" throughout
//   link.draw(&painter, rect, Qt::AlignLeft | Qt::AlignVCenter);
#pragma once

#include <QList>
#include <QRectF>
#include <QString>
#include <QTextCharFormat>

class QPainter;

struct SNTextRun {
  QString text;
  QTextCharFormat format;
};

class SNAttributedString {
 public:
  SNAttributedString() = default;
  SNAttributedString(std::initializer_list<SNTextRun> runs) : runs_(runs) {}
  // One run of `text` in `format`.
  SNAttributedString(const QString& text, const QTextCharFormat& format);

  const QList<SNTextRun>& runs() const { return runs_; }
  void append(const SNTextRun& run) { runs_.append(run); }
  QString string() const;
  bool isEmpty() const { return string().isEmpty(); }

  // The attributes of the first character; an empty format for an empty string.
  QTextCharFormat firstRunAttributes() const;
  // The whole text as one run in the first run's attributes, with `overrides` merged over them.
  SNAttributedString withFirstRunAttributes(const QTextCharFormat& overrides = {}) const;

  // The size the text takes on one line.
  QSizeF size() const;
  // Draws the text on one line inside `frame`, placed by `alignment`; answers the rectangle the
  // text took.
  QRectF draw(QPainter* painter, const QRectF& frame, Qt::Alignment alignment) const;
  // Draws the text with its top-left corner at `point`.
  void drawAtPoint(QPainter* painter, const QPointF& point) const;

 private:
  QList<SNTextRun> runs_;
};
