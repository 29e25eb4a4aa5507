// The smallest Qt tray program: one QApplication, one QSystemTrayIcon. The footprint
// benchmark sets the real program against it.
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QPixmap icon(22, 22);
    icon.fill(QColor(0x3a, 0x7b, 0xd5));
    QSystemTrayIcon tray{QIcon(icon)};
    tray.show();
    return app.exec();
}
