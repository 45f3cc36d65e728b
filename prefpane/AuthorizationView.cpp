#include "prefpane/AuthorizationView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace tollan {
namespace {

// A padlock drawn in the button's text colour, its shackle open while unlocked.
class PadlockButton : public QAbstractButton {
 public:
  explicit PadlockButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(28, 30);
    setCursor(Qt::PointingHandCursor);
  }
  void setOpen(bool open) {
    open_ = open;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    if (isDown())
      ink = ink.lighter(160);
    QRectF body(6, 14, 16, 12);
    p.setPen(QPen(ink, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath shackle;
    qreal shift = open_ ? 8 : 0;
    shackle.moveTo(9.5, 14);
    shackle.lineTo(9.5, 9);
    shackle.arcTo(QRectF(9.5, 3 - shift / 4, 9, 10), 180, -180);
    shackle.lineTo(18.5, open_ ? 10 : 14);
    p.translate(open_ ? 8 : 0, 0);
    p.drawPath(shackle);
    p.translate(open_ ? -8 : 0, 0);
    p.setPen(Qt::NoPen);
    QLinearGradient fill(body.topLeft(), body.bottomLeft());
    fill.setColorAt(0, ink.lighter(130));
    fill.setColorAt(1, ink);
    p.setBrush(fill);
    p.drawRoundedRect(body, 2.5, 2.5);
    p.setBrush(palette().color(QPalette::Window));
    p.drawEllipse(QPointF(14, 19.5), 1.6, 1.6);
  }

 private:
  bool open_ = false;
};

}  // namespace

AuthorizationView::AuthorizationView(std::shared_ptr<tollan::AuthorizationAuthority> authority,
                                     QWidget* parent)
    : QWidget(parent), authority_(std::move(authority)) {
  setObjectName("authorizationView");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  button_ = new PadlockButton(this);
  button_->setObjectName("lockButton");
  text_ = new QLabel(this);
  layout->addWidget(button_);
  layout->addWidget(text_);
  layout->addStretch();
  connect(button_, &QAbstractButton::clicked, this, &AuthorizationView::_toggle);
  _updateLook();
}

AuthorizationView::~AuthorizationView() {
  // The release reaches the delegate while this view is still whole.
  lock_.reset();
}

void AuthorizationView::setString(const std::string& actionId) {
  lock_ = std::make_unique<tollan::AuthorizationLock>(actionId, authority_);
  if (delegate_)
    lock_->setDelegate(this);
}

void AuthorizationView::setDelegate(AuthorizationViewDelegate* delegate) {
  delegate_ = delegate;
  if (lock_ && delegate_)
    lock_->setDelegate(this);
}

const tollan::Authorization* AuthorizationView::authorization() const {
  return lock_ ? lock_->authorization() : nullptr;
}

bool AuthorizationView::isAuthorized() const {
  return lock_ && lock_->isAuthorized();
}

void AuthorizationView::_toggle() {
  if (!lock_)
    return;
  if (lock_->isAuthorized())
    lock_->lock();
  else
    lock_->unlock();
}

void AuthorizationView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (window() != watchedWindow_) {
    if (watchedWindow_)
      watchedWindow_->removeEventFilter(this);
    watchedWindow_ = window();
    watchedWindow_->installEventFilter(this);
  }
}

bool AuthorizationView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ && event->type() == QEvent::WindowActivate && lock_)
    lock_->recheck();
  return QWidget::eventFilter(watched, event);
}

void AuthorizationView::_updateLook() {
  bool open = isAuthorized();
  static_cast<PadlockButton*>(button_)->setOpen(open);
  text_->setText(open ? "Click the lock to prevent further changes."
                      : "Click the lock to make changes.");
}

void AuthorizationView::authorizationLockCreatedAuthorization(tollan::AuthorizationLock*) {
  if (delegate_)
    delegate_->authorizationViewCreatedAuthorization(this);
}

void AuthorizationView::authorizationLockDidAuthorize(tollan::AuthorizationLock*) {
  _updateLook();
  if (delegate_)
    delegate_->authorizationViewDidAuthorize(this);
}

void AuthorizationView::authorizationLockDidDeauthorize(tollan::AuthorizationLock*) {
  _updateLook();
  if (delegate_)
    delegate_->authorizationViewDidDeauthorize(this);
}

void AuthorizationView::authorizationLockReleasedAuthorization(tollan::AuthorizationLock*) {
  if (delegate_)
    delegate_->authorizationViewReleasedAuthorization(this);
}

}  // namespace tollan
