# Turns the PEM bundle IN into a C source OUT holding its bytes, a closing
# zero byte (mbedtls wants it for PEM input) and the length without it.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "/* generated from ${IN}; do not edit */\n"
  "const unsigned char p2p_cacerts_pem[] = {\n${bytes}0x00};\n"
  "const unsigned long p2p_cacerts_pem_len = ${len}UL;\n")
file(RENAME "${OUT}.tmp" "${OUT}")
