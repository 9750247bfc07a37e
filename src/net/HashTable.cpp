/*
 * Lists the bucket counts in ascending order: a table starts at index 0 with 2 buckets, and a
 * rehash moves at most one entry.
 */
#include "net/HashTable.h"

namespace p2p {
namespace hashtable {

const uint8_t kPrimes[kPrimeCount] = {2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,
                                      47,  53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107,
                                      109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181,
                                      191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

}  // namespace hashtable
}  // namespace p2p
