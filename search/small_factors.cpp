// The table walk for small prime factors of a candidate term.
#include <cstdint>
#include <vector>

#include "search/params.h"

namespace {

std::vector<uint32_t> small_factor_table;  // 11, 13, ... 32779

// Montgomery arithmetic with R = 2^16 for odd q < 2^15.
uint32_t redc16(uint32_t t, uint32_t q, uint32_t qinv) {
  uint32_t m = (uint16_t)((uint16_t)t * qinv);
  uint32_t r = (t + m * q) >> 16;
  return r >= q ? r - q : r;
}

}  // namespace

void small_factor_table_init() {
  small_factor_table.clear();
  for (uint32_t q = 11; small_factor_table.size() < 3510; q += 2) {
    bool prime = true;
    for (uint32_t d = 3; d * d <= q && prime; d += 2) prime = q % d != 0;
    if (prime) small_factor_table.push_back(q);
  }
}

bool divides_small(uint32_t n, uint32_t q, uint64_t k, int c) {
  uint32_t qinv = (3 * q) ^ 2;  // -q^-1 mod 2^16 after Newton steps from q^-1
  for (int i = 0; i < 3; i++) qinv = (uint16_t)(qinv * (2 - q * qinv));
  qinv = (uint16_t)(0x10000 - qinv);
  int bits = 32 - __builtin_clz(n);
  uint32_t t = n >> (bits - 4);  // top four bits, the Montgomery form of 2^-t is 2^(16-t)
  uint32_t r = (1u << (16 - t)) % q;
  for (int b = bits - 5; b >= 0; b--) {
    r = redc16(r * r, q, qinv);
    if (n >> b & 1) r = ((r & 1) ? r + q : r) >> 1;
  }
  r = redc16(r, q, qinv);  // 2^-n mod q
  uint32_t kq = (uint32_t)(k % q);
  return c > 0 ? kq == q - r : kq == r;
}

uint32_t small_prime_factor(uint64_t k, uint32_t n, int c) {
  for (uint32_t q : small_factor_table) {
    if (q > 32767) return 0;
    if (divides_small(n, q, k, c)) return q;
  }
  return 0;
}
