#include "zip_records.h"

void zrec_dos_date_unpack(uint32_t dos_datetime, zr_date *date) {
    date->second = (dos_datetime & 0x1F) * 2;
    date->minute = (dos_datetime >> 5) & 0x3F;
    date->hour = (dos_datetime >> 11) & 0x1F;
    date->day = (dos_datetime >> 16) & 0x1F;
    date->month = ((dos_datetime >> 21) & 0x0F) - 1;
    date->year = (dos_datetime >> 25) + 1980;
}

uint32_t zrec_dos_date_pack(const zr_date *date) {
    uint32_t year = date->year;
    if (year >= 1980)
        year -= 1980;
    else if (year > 80)
        year -= 80; // a year counted from 1900
    const uint32_t datePart = date->day + 32 * (date->month + 1) + 512 * year;
    const uint32_t timePart = date->second / 2 + 32 * date->minute + 2048 * date->hour;
    return (datePart << 16) | timePart;
}
