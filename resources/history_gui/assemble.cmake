# cmake -DOUT=<file> -DPARTS=<part;part;...> -P assemble.cmake
# Concatenates the parts into OUT, replacing it only once complete.
file(WRITE "${OUT}.tmp" "")
foreach(part IN LISTS PARTS)
  file(READ "${part}" text)
  file(APPEND "${OUT}.tmp" "${text}")
endforeach()
file(RENAME "${OUT}.tmp" "${OUT}")
