// Build-time helper: the largest image of the agent's .ico as a PNG, for the
// desktop menu (desktop entries take PNG, SVG or XPM icons, not ICO).
//   zelvik-icon-png <in.ico> <out.png>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);   // loads the image-format plugins (ICO)
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelvik-icon-png <in.ico> <out.png>\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    QImage best;
    do {
        const QImage image = reader.read();
        if (!image.isNull() && image.width() * image.height() > best.width() * best.height())
            best = image;
    } while (reader.jumpToNextImage());
    if (best.isNull()) {
        std::fprintf(stderr, "zelvik-icon-png: cannot read %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    if (!best.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "zelvik-icon-png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
