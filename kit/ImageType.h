// The kit's image type ids. The values 1..15 are the ones the program has always stored
// and passed around; formats added later take ids from 16 on. Any value that names no
// format (0, -1, ...) makes the kit detect the format from the file's content.
#pragma once

enum ImageType : int {
  kTypeUnknown = -1,  // a name the classifiers do not recognise
  kTypeNone = 0,      // no type given
  kTypeBmp = 1,
  kTypeGif = 2,
  kTypeJpeg = 3,
  kTypePng = 4,
  kTypeIco = 5,
  kTypeTiff = 6,
  kTypeTga = 7,
  kTypePcx = 8,
  kTypeWbmp = 9,
  kTypeWmf = 10,  // WMF and EMF
  kTypeJp2 = 11,
  kTypeJpc = 12,
  kTypePgx = 13,
  kTypePnm = 14,
  kTypeRas = 15,
  kTypeWebp = 16,
  kTypeAvif = 17,
  kTypeHeic = 18,
  kTypeJxl = 19,
};
