namespace tamrix { int tamrix_build_marker = 0; }
