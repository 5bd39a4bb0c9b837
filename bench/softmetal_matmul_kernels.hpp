/*
 * Holds two kernel texts that multiply square matrices tile by tile, differing in tile side and so
 * in threads per group. Each group takes every eighth output tile from its own index on; for each,
 * it walks along the shared dimension, loading one tile of each factor into threadgroup memory and
 * adding their product to a private sum per thread. Barriers separate loading from reading and
 * reading from the next load. The number of groups must equal the stride in the text: with fewer,
 * some tiles are never written, and with more, some are computed twice. Renaming r20 would break
 * the benchmark's text replacement.
 */
#pragma once
// The tiled matrix products of bench_workloads as the library writes them (16 x 16 and 32 x 32 tiles,
// a 1024 x 1024 product) without the synchronisation preamble. The group stride is the text
// "r20 + ((uint)(8u))": the benchmark puts its own group count there.
#include <string>

namespace softmetal_bench {

// Needs 256 threads per group: each loads one element of either tile, the left into lb6[0..255],
// the right into lb6[256..511]. gb1[0] is the side n, a multiple of 16 because n / 16 truncates.
// With n = 1024 there are 64 x 64 tiles; group 3 takes 3, 11, ..., 67, and tile 67 is tile row 1,
// column 3. Thread 37 (row 2, column 5) writes gb5[18 * 1024 + 53]. It multiplies lb6[32..47] by
// lb6[261], lb6[277], ..., lb6[501]. The second barrier must follow the last lb6 read; the
// additions after it use private values only.
inline const std::string matmul_tiles_16 = R"metal(using namespace metal;
kernel void tamrix_kernel(uint local_id [[thread_index_in_threadgroup]],
uint group_id [[threadgroup_position_in_grid]],
device uint* gb0, device const uint* gb1, device const uint* gb2, device const float* gb3, device const float* gb4, device float* gb5
)
{
threadgroup float lb6[512];
threadgroup uint lb8[1];
float4 v0;
float4 v1;
float4 v2;
float4 v3;
{
{
{
uint r18 = local_id;
uint r19 = r18 + ((uint)(256u));
uint r20 = group_id;
uint r21 = local_id / ((uint)(16u));
uint r22 = r21 << ((uint)(4u));
uint r23 = r22 + ((uint)(4u));
uint r24 = r22 + ((uint)(8u));
uint r25 = r23 >> ((uint)(2u));
uint r26 = r24 >> ((uint)(2u));
uint r27 = r22 + ((uint)(12u));
uint r28 = r22 >> ((uint)(2u));
uint r29 = r27 >> ((uint)(2u));
uint r30 = local_id % ((uint)(16u));
uint r31 = r30;
uint r32 = r30 + ((uint)(496u));
uint r33 = r31 + ((uint)(256u));
uint r34 = r30 + ((uint)(288u));
uint r35 = r30 + ((uint)(464u));
uint r36 = r30 + ((uint)(448u));
uint r37 = r30 + ((uint)(432u));
uint r38 = r30 + ((uint)(416u));
uint r39 = r30 + ((uint)(400u));
uint r40 = r30 + ((uint)(384u));
uint r41 = r30 + ((uint)(368u));
uint r42 = r30 + ((uint)(352u));
uint r43 = r30 + ((uint)(336u));
uint r44 = r30 + ((uint)(320u));
uint r45 = r30 + ((uint)(304u));
uint r46 = r30 + ((uint)(480u));
uint r47 = r30 + ((uint)(272u));
uint r48 = gb1[((uint)(0u))];
uint r49 = r48;
uint r50 = r48 / ((uint)(16u));
uint r51 = r50;
uint r52 = r50 * r50;
for (; r20<r52;)
{
uint r53 = r20 + ((uint)(8u));
uint r54 = r20 / r51;
uint r55 = r20 % r51;
r20 = r53;
uint r56 = r54 << ((uint)(4u));
uint r57 = r55 << ((uint)(4u));
uint r58 = r56 + r21;
uint r59 = r57 + r30;
uint r60 = r58 * r48;
uint r61 = r60 + r59;
float r62 = ((float)(0.000000000000000000000000000000e+00f));
uint r63 = ((uint)(0u));
for (; r63<r49;)
{
uint r64 = r60 + r63;
uint r65 = r63 + ((uint)(16u));
uint r66 = r64 + r30;
uint r67 = r63 + r21;
float r68 = gb3[r66];
r63 = r65;
lb6[r18]=r68;
uint r69 = r67 * r48 + r59;
float r70 = gb4[r69];
lb6[r19]=r70;
threadgroup_barrier(mem_flags::mem_device | mem_flags::mem_threadgroup);
v0 = (((const threadgroup float4*)lb6)[r28]);
v1 = (((const threadgroup float4*)lb6)[r25]);
float r71 = lb6[r36];
v2 = (((const threadgroup float4*)lb6)[r29]);
float r72 = lb6[r33];
float r73 = lb6[r40];
float r74 = v0.x * r72 + r62;
float r75 = lb6[r42];
r62 = r74;
float r76 = lb6[r47];
float r77 = lb6[r45];
float r78 = v0.y * r76;
float r79 = v0.w * r77;
float r80 = r62 + r78;
float r81 = lb6[r43];
r62 = r80;
float r82 = v1.y * r81;
float r83 = lb6[r41];
float r84 = lb6[r39];
float r85 = lb6[r37];
float r86 = v1.w * r83;
v3 = (((const threadgroup float4*)lb6)[r26]);
float r87 = lb6[r35];
float r88 = v3.y * r84;
float r89 = v3.w * r85;
float r90 = v2.y * r87;
float r91 = lb6[r32];
float r92 = lb6[r34];
float r93 = v2.w * r91;
float r94 = v0.z * r92 + r62;
float r95 = lb6[r38];
r62 = r94;
float r96 = lb6[r46];
float r97 = lb6[r44];
float r98 = r62 + r79;
threadgroup_barrier(mem_flags::mem_device | mem_flags::mem_threadgroup);
r62 = r98;
float r99 = v1.x * r97 + r62;
r62 = r99;
float r100 = r62 + r82;
r62 = r100;
float r101 = v1.z * r75 + r62;
r62 = r101;
float r102 = r62 + r86;
r62 = r102;
float r103 = v3.x * r73 + r62;
r62 = r103;
float r104 = r62 + r88;
r62 = r104;
float r105 = v3.z * r95 + r62;
r62 = r105;
float r106 = r62 + r89;
r62 = r106;
float r107 = v2.x * r71 + r62;
r62 = r107;
float r108 = r62 + r90;
r62 = r108;
float r109 = v2.z * r96 + r62;
r62 = r109;
float r110 = r62 + r93;
r62 = r110;
}
float r111 = r62;
gb5[r61]=r111;
}
}
}
}
}
)metal";

// Same scheme with 1024 threads per group and n a multiple of 32; the right tile starts at
// lb6[1024]. Thread 100 is row 3, column 4: it multiplies lb6[96..127] by lb6[1028], lb6[1060],
// ..., lb6[2020]. The row's float4 pieces are summed in the order v0, v1, v5, v2, v4, v6, v7, v3,
// which is ascending position; reordering them can change the float rounding. r86 carries the sum
// across all n / 32 passes and reaches gb5 once, after the last. In the stride replacement only
// the r20 line may change: r22 + 8 is an offset inside a tile row.
inline const std::string matmul_tiles_32 = R"metal(using namespace metal;
kernel void tamrix_kernel(uint local_id [[thread_index_in_threadgroup]],
uint group_id [[threadgroup_position_in_grid]],
device uint* gb0, device const uint* gb1, device const uint* gb2, device const float* gb3, device const float* gb4, device float* gb5
)
{
threadgroup float lb6[2048];
threadgroup uint lb8[1];
float4 v0;
float4 v1;
float4 v2;
float4 v3;
float4 v4;
float4 v5;
float4 v6;
float4 v7;
{
{
{
uint r18 = local_id;
uint r19 = r18 + ((uint)(1024u));
uint r20 = group_id;
uint r21 = local_id / ((uint)(32u));
uint r22 = r21 << ((uint)(5u));
uint r23 = r22 + ((uint)(4u));
uint r24 = r22 >> ((uint)(2u));
uint r25 = r23 >> ((uint)(2u));
uint r26 = r22 + ((uint)(28u));
uint r27 = r22 + ((uint)(8u));
uint r28 = r22 + ((uint)(24u));
uint r29 = r26 >> ((uint)(2u));
uint r30 = r27 >> ((uint)(2u));
uint r31 = r22 + ((uint)(20u));
uint r32 = r28 >> ((uint)(2u));
uint r33 = r31 >> ((uint)(2u));
uint r34 = r22 + ((uint)(12u));
uint r35 = r22 + ((uint)(16u));
uint r36 = r34 >> ((uint)(2u));
uint r37 = r35 >> ((uint)(2u));
uint r38 = local_id % ((uint)(32u));
uint r39 = r38;
uint r40 = r38 + ((uint)(2016u));
uint r41 = r39 + ((uint)(1024u));
uint r42 = r38 + ((uint)(1088u));
uint r43 = r38 + ((uint)(1952u));
uint r44 = r38 + ((uint)(1920u));
uint r45 = r38 + ((uint)(1888u));
uint r46 = r38 + ((uint)(1856u));
uint r47 = r38 + ((uint)(1824u));
uint r48 = r38 + ((uint)(1792u));
uint r49 = r38 + ((uint)(1760u));
uint r50 = r38 + ((uint)(1728u));
uint r51 = r38 + ((uint)(1696u));
uint r52 = r38 + ((uint)(1664u));
uint r53 = r38 + ((uint)(1632u));
uint r54 = r38 + ((uint)(1600u));
uint r55 = r38 + ((uint)(1568u));
uint r56 = r38 + ((uint)(1536u));
uint r57 = r38 + ((uint)(1504u));
uint r58 = r38 + ((uint)(1216u));
uint r59 = r38 + ((uint)(1440u));
uint r60 = r38 + ((uint)(1408u));
uint r61 = r38 + ((uint)(1376u));
uint r62 = r38 + ((uint)(1344u));
uint r63 = r38 + ((uint)(1312u));
uint r64 = r38 + ((uint)(1280u));
uint r65 = r38 + ((uint)(1248u));
uint r66 = r38 + ((uint)(1472u));
uint r67 = r38 + ((uint)(1184u));
uint r68 = r38 + ((uint)(1152u));
uint r69 = r38 + ((uint)(1120u));
uint r70 = r38 + ((uint)(1984u));
uint r71 = r38 + ((uint)(1056u));
uint r72 = gb1[((uint)(0u))];
uint r73 = r72;
uint r74 = r72 / ((uint)(32u));
uint r75 = r74;
uint r76 = r74 * r74;
for (; r20<r76;)
{
uint r77 = r20 + ((uint)(8u));
uint r78 = r20 / r75;
uint r79 = r20 % r75;
r20 = r77;
uint r80 = r78 << ((uint)(5u));
uint r81 = r79 << ((uint)(5u));
uint r82 = r80 + r21;
uint r83 = r81 + r38;
uint r84 = r82 * r72;
uint r85 = r84 + r83;
float r86 = ((float)(0.000000000000000000000000000000e+00f));
uint r87 = ((uint)(0u));
for (; r87<r73;)
{
uint r88 = r84 + r87;
uint r89 = r87 + ((uint)(32u));
uint r90 = r88 + r38;
uint r91 = r87 + r21;
float r92 = gb3[r90];
r87 = r89;
lb6[r18]=r92;
uint r93 = r91 * r72 + r83;
float r94 = gb4[r93];
lb6[r19]=r94;
threadgroup_barrier(mem_flags::mem_device | mem_flags::mem_threadgroup);
v0 = (((const threadgroup float4*)lb6)[r24]);
v1 = (((const threadgroup float4*)lb6)[r25]);
float r95 = lb6[r48];
v2 = (((const threadgroup float4*)lb6)[r36]);
v3 = (((const threadgroup float4*)lb6)[r29]);
float r96 = lb6[r41];
float r97 = lb6[r60];
float r98 = v0.x * r96 + r86;
float r99 = lb6[r56];
r86 = r98;
float r100 = lb6[r71];
float r101 = lb6[r69];
float r102 = v0.y * r100;
float r103 = v0.w * r101;
float r104 = r86 + r102;
float r105 = lb6[r50];
r86 = r104;
float r106 = lb6[r67];
float r107 = lb6[r65];
float r108 = v1.y * r106;
float r109 = v1.w * r107;
float r110 = lb6[r63];
float r111 = lb6[r58];
float r112 = lb6[r61];
v4 = (((const threadgroup float4*)lb6)[r37]);
float r113 = lb6[r59];
float r114 = lb6[r45];
float r115 = v2.y * r113;
float r116 = lb6[r57];
float r117 = lb6[r55];
float r118 = lb6[r53];
float r119 = lb6[r51];
float r120 = lb6[r49];
float r121 = v2.w * r116;
float r122 = v4.y * r117;
float r123 = v4.w * r118;
float r124 = lb6[r47];
v5 = (((const threadgroup float4*)lb6)[r30]);
v6 = (((const threadgroup float4*)lb6)[r33]);
float r125 = v5.y * r110;
float r126 = v5.w * r112;
float r127 = v6.y * r119;
float r128 = v6.w * r120;
float r129 = lb6[r43];
float r130 = lb6[r40];
float r131 = v3.y * r129;
float r132 = v3.w * r130;
float r133 = lb6[r42];
float r134 = lb6[r62];
float r135 = v0.z * r133 + r86;
float r136 = lb6[r66];
r86 = r135;
float r137 = lb6[r54];
float r138 = r86 + r103;
v7 = (((const threadgroup float4*)lb6)[r32]);
r86 = r138;
float r139 = v7.y * r124;
float r140 = v7.w * r114;
float r141 = lb6[r64];
float r142 = lb6[r44];
float r143 = lb6[r46];
float r144 = lb6[r70];
float r145 = lb6[r68];
float r146 = lb6[r52];
float r147 = v1.x * r145 + r86;
threadgroup_barrier(mem_flags::mem_device | mem_flags::mem_threadgroup);
r86 = r147;
float r148 = r86 + r108;
r86 = r148;
float r149 = v1.z * r111 + r86;
r86 = r149;
float r150 = r86 + r109;
r86 = r150;
float r151 = v5.x * r141 + r86;
r86 = r151;
float r152 = r86 + r125;
r86 = r152;
float r153 = v5.z * r134 + r86;
r86 = r153;
float r154 = r86 + r126;
r86 = r154;
float r155 = v2.x * r97 + r86;
r86 = r155;
float r156 = r86 + r115;
r86 = r156;
float r157 = v2.z * r136 + r86;
r86 = r157;
float r158 = r86 + r121;
r86 = r158;
float r159 = v4.x * r99 + r86;
r86 = r159;
float r160 = r86 + r122;
r86 = r160;
float r161 = v4.z * r137 + r86;
r86 = r161;
float r162 = r86 + r123;
r86 = r162;
float r163 = v6.x * r146 + r86;
r86 = r163;
float r164 = r86 + r127;
r86 = r164;
float r165 = v6.z * r105 + r86;
r86 = r165;
float r166 = r86 + r128;
r86 = r166;
float r167 = v7.x * r95 + r86;
r86 = r167;
float r168 = r86 + r139;
r86 = r168;
float r169 = v7.z * r143 + r86;
r86 = r169;
float r170 = r86 + r140;
r86 = r170;
float r171 = v3.x * r142 + r86;
r86 = r171;
float r172 = r86 + r131;
r86 = r172;
float r173 = v3.z * r144 + r86;
r86 = r173;
float r174 = r86 + r132;
r86 = r174;
}
float r175 = r86;
gb5[r85]=r175;
}
}
}
}
}
)metal";

}  // namespace softmetal_bench
