// Checking 64 MB of base64 text, as a card's picture or a page of card rows is
// checked: Base64Text::isPlain and Base64Text::strictPadding, sixteen bytes at a
// time, compared in the same run with a peer that does the same check a byte at
// a time through the alphabet's table (Base64Text::kDigitValues, plus '='), and
// isPlain with a floor that reads the same bytes once (memchr for a byte that is
// not there): the check should run near the memory's speed.
//
//   bench_base64_text [--rounds 21] [--mb 64]
//
// The text is random bytes in base64 (one '=' at its end), in memory before the
// first round. Each pair alternates which side goes first, round by round; each
// round gives one paired ratio (the check's time / the other side's), and the
// figure is the median of those ratios. Each measure is printed on standard output as
//   RESULT<TAB>name<TAB>figure<TAB>goal<TAB>what it compares

#include "Base64Text.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QRandomGenerator>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The peer: every byte a digit of the alphabet or '=', a byte at a time.
bool plainByBytes(const char *data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (Base64Text::kDigitValues[c] < 0 && c != '=')
            return false;
    }
    return true;
}

// The peer of strictPadding: its digits checked a byte at a time, but for the
// last group of four, whose padding strictPadding itself judges.
int strictPaddingByBytes(const char *data, std::size_t size)
{
    if (size % 4 != 0)
        return -1;
    const std::size_t head = size < 4 ? 0 : size - 4;
    for (std::size_t i = 0; i < head; ++i) {
        if (Base64Text::kDigitValues[static_cast<unsigned char>(data[i])] < 0)
            return -1;
    }
    return Base64Text::strictPadding(data + head, size - head);
}

struct Paired
{
    QList<double> ratios, aMs, bMs;
};

// Runs a and b alternately (b first in odd rounds); ratio = a / b per round. Each
// side's answer must be `expected`, or the bench stops: a check that returns
// early has not done the work.
template <typename A, typename B, typename T>
Paired paired(int rounds, A a, B b, T expected)
{
    const auto timed = [&](auto side) {
        QElapsedTimer clock;
        clock.start();
        const T answer = side();
        const double ms = clock.nsecsElapsed() / 1e6;
        if (answer != expected) {
            std::fprintf(stderr, "bench: a check gave the wrong answer\n");
            std::exit(2);
        }
        return ms;
    };
    Paired p;
    for (int round = 0; round < rounds; ++round) {
        double ms[2];
        if (round % 2 == 0) {
            ms[0] = timed(a);
            ms[1] = timed(b);
        } else {
            ms[1] = timed(b);
            ms[0] = timed(a);
        }
        p.ratios.append(ms[0] / ms[1]);
        p.aMs.append(ms[0]);
        p.bMs.append(ms[1]);
    }
    return p;
}

void report(const char *name, const Paired &p, const char *aName, const char *bName)
{
    std::fprintf(stderr, "%s: %s median %.2f ms, %s median %.2f ms; paired ratio median %.2fx (%.2fx to %.2fx)\n",
                 name, aName, median(p.aMs), bName, median(p.bMs), median(p.ratios),
                 *std::min_element(p.ratios.begin(), p.ratios.end()),
                 *std::max_element(p.ratios.begin(), p.ratios.end()));
}

void result(const QByteArray &name, const QByteArray &figure, const QByteArray &what)
{
    std::printf("RESULT\t%s\t%s\tnone set\t%s\n", name.constData(), figure.constData(), what.constData());
    std::fflush(stdout);
}

QByteArray ratioText(double ratio)
{
    return QByteArray::number(ratio, 'f', 2) + 'x';
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 21;
    int megabytes = 64;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = args[++i].toInt();
        else if (args[i] == QLatin1String("--mb") && i + 1 < args.size())
            megabytes = args[++i].toInt();
    }
    if (rounds < 1 || megabytes < 1) {
        std::fprintf(stderr, "usage: bench_base64_text [--rounds N] [--mb MB]\n");
        return 2;
    }

    // Three bytes a group of four: one byte short of whole groups ends the text in one '='.
    QByteArray raw(qsizetype(megabytes) * 1024 * 1024 / 4 * 3 - 1, Qt::Uninitialized);
    QRandomGenerator64 generator(QRandomGenerator::global()->generate64());
    generator.fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / qsizetype(sizeof(quint32)));
    const QByteArray text = raw.toBase64();
    raw.clear();
    const char *data = text.constData();
    const auto size = std::size_t(text.size());
    std::fprintf(stderr, "%.1f MB of base64 text, %d paired rounds\n", size / 1048576.0, rounds);

    const auto isPlain = [&] { return Base64Text::isPlain(data, size); };
    const Paired plain = paired(rounds, isPlain, [&] { return plainByBytes(data, size); }, true);
    report("isPlain", plain, "sixteen bytes at a time", "a byte at a time");
    const Paired strict = paired(
        rounds, [&] { return Base64Text::strictPadding(data, size); },
        [&] { return strictPaddingByBytes(data, size); }, 1);
    report("strictPadding", strict, "sixteen bytes at a time", "a byte at a time");
    // The floor: one read of every byte, looking for one that is not there.
    const Paired read = paired(rounds, isPlain, [&] { return std::memchr(data, '!', size) == nullptr; }, true);
    report("isPlain against one read", read, "isPlain", "memchr");

    const QByteArray amount = QByteArray::number(megabytes) + " MB";
    result("base64 isPlain of " + amount, QByteArray::number(median(plain.aMs), 'f', 2) + " ms",
           "Base64Text::isPlain, median time (a byte at a time through kDigitValues: "
               + QByteArray::number(median(plain.bMs), 'f', 2) + " ms)");
    result("base64 isPlain of " + amount + " vs a byte at a time", ratioText(median(plain.ratios)),
           "Base64Text::isPlain / the same check a byte at a time through kDigitValues, paired");
    result("base64 strictPadding of " + amount + " vs a byte at a time", ratioText(median(strict.ratios)),
           "Base64Text::strictPadding / the same check a byte at a time through kDigitValues, paired");
    result("base64 isPlain of " + amount + " vs one read", ratioText(median(read.ratios)),
           "Base64Text::isPlain / memchr of the same bytes for a byte not there, paired");
    return 0;
}
