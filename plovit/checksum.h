#ifndef PLOVIT_CHECKSUM_H
#define PLOVIT_CHECKSUM_H

#include <QByteArray>

#include <plovit/plovit_global.h>

/*!
    A 32-bit checksum, computed in one call with calculate() or over several
    pieces with reset(), update() and value().
*/
class PLOVIT_EXPORT PloChecksum32 {
public:
    PloChecksum32() = default;
    PloChecksum32(const PloChecksum32 &) = default;
    PloChecksum32 &operator=(const PloChecksum32 &) = default;
    virtual ~PloChecksum32() = default;

    //! The checksum of \a data alone; the running checksum is left as it is.
    virtual quint32 calculate(const QByteArray &data) = 0;
    //! Starts the running checksum afresh.
    virtual void reset() = 0;
    //! Continues the running checksum over \a data.
    virtual void update(const QByteArray &data) = 0;
    //! The running checksum of everything given to update() since reset().
    virtual quint32 value() = 0;
};

//! CRC-32 as ZIP stores it (0 for no data).
class PLOVIT_EXPORT PloCrc32 : public PloChecksum32 {
public:
    PloCrc32();
    PloCrc32(const PloCrc32 &) = default;
    PloCrc32 &operator=(const PloCrc32 &) = default;

    quint32 calculate(const QByteArray &data) override;
    void reset() override;
    void update(const QByteArray &data) override;
    quint32 value() override;

private:
    quint32 checksum;
};

//! Adler-32 as zlib streams store it (1 for no data).
class PLOVIT_EXPORT PloAdler32 : public PloChecksum32 {
public:
    PloAdler32();
    PloAdler32(const PloAdler32 &) = default;
    PloAdler32 &operator=(const PloAdler32 &) = default;

    quint32 calculate(const QByteArray &data) override;
    void reset() override;
    void update(const QByteArray &data) override;
    quint32 value() override;

private:
    quint32 checksum;
};

#endif
