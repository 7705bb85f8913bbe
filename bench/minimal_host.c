/* The reference for start-up cost: the least a native-messaging host can
 * do. Reads one frame and answers with one fixed reply. */
#include <stdint.h>
#include <unistd.h>

static int read_exact(unsigned char *buffer, size_t count) {
  size_t held = 0;
  while (held < count) {
    ssize_t n = read(0, buffer + held, count - held);
    if (n <= 0) return -1;
    held += (size_t)n;
  }
  return 0;
}

int main(void) {
  static unsigned char body[65536];
  unsigned char header[4];
  if (read_exact(header, 4) != 0) return 0;
  uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | (uint32_t)header[3] << 24;
  if (length < 1 || length > sizeof body || read_exact(body, length) != 0) return 0;
  static const char reply[] =
      "{\"ok\":true,\"result\":{\"version\":1,\"app_version\":\"0.0.0\",\"platform\":\"Linux\"}}";
  uint32_t size = sizeof reply - 1;
  unsigned char out[4 + sizeof reply];
  out[0] = size & 0xff;
  out[1] = size >> 8 & 0xff;
  out[2] = size >> 16 & 0xff;
  out[3] = size >> 24 & 0xff;
  for (uint32_t i = 0; i < size; ++i) out[4 + i] = (unsigned char)reply[i];
  return write(1, out, 4 + size) == (ssize_t)(4 + size) ? 0 : 1;
}
