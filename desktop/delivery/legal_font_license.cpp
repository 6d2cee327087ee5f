// The licence notice of the fonts that delivered documents carry, shown by the export menu.
#include "desktop/delivery/professional_delivery.h"

namespace vusk::desktop {

// Hands out a view into static storage, so the call allocates nothing, cannot fail and gives the
// same bytes every time. The view stays valid after the call and callers may keep it or read it
// from several threads, as nothing writes to the text. Returning a view of a local std::string
// instead would leave them with a dangling pointer; a text put together at run time needs static
// storage or a std::string as return type. The size counts bytes, not characters: in UTF-8 the
// eight Chinese characters of the title line take 24.
std::string_view professionalDeliveryFontLicense() {
  static constexpr std::string_view kNotice = R"notice(交付字体许可说明

本程序导出的 DOCX 与 PDF 文书嵌入以下字体中文书所用的字形：
  Noto Serif CJK SC Regular（NotoSerifCJK-Regular.ttc，简体中文字面）
  Noto Serif CJK SC Bold（NotoSerifCJK-Bold.ttc，简体中文字面）

字体所载的版权与商标声明：
  © 2017-2022 Adobe (http://www.adobe.com/).
  Noto is a trademark of Google Inc.
  设计：Ryoko NISHIZUKA 西塚涼子 (kana & ideographs); Frank Grießhammer (Latin, Greek & Cyrillic);
  Wenlong ZHANG 张文龙 (bopomofo); Sandoll Communications, Soohyun PARK, Yejin WE & Donghoon HAN (hangul)
  制作：Adobe（http://www.adobe.com/type/），发布：https://fonts.google.com/noto

This Font Software is licensed under the SIL Open Font License, Version 1.1.
This Font Software is distributed on an "AS IS" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND,
either express or implied. See the SIL Open Font License for the specific language, permissions and
limitations governing your use of this Font Software.
许可证全文及常见问题（FAQ）发布于 https://openfontlicense.org（原址 http://scripts.sil.org/OFL）。

-----------------------------------------------------------
SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007
-----------------------------------------------------------

PREAMBLE

The goals of the Open Font License (OFL) are to stimulate worldwide
development of collaborative font projects, to support the font
creation efforts of academic and linguistic communities, and to provide
a free and open framework in which fonts may be shared and improved in
partnership with others.

The OFL allows the licensed fonts to be used, studied, modified and
redistributed freely as long as they are not sold by themselves. The
fonts, including any derivative works, can be bundled, embedded,
redistributed and/or sold with any software provided that any reserved
names are not used by derivative works. The fonts and derivatives,
however, cannot be released under any other type of license. The
requirement for fonts to remain under this license does not apply to
any document created using the fonts or their derivatives.

DEFINITIONS

"Font Software" refers to the set of files released by the Copyright
Holder(s) under this license and clearly marked as such. This may
include source files, build scripts and documentation.

"Reserved Font Name" refers to any names specified as such after the
copyright statement(s).

"Original Version" refers to the collection of Font Software components
as distributed by the Copyright Holder(s).

"Modified Version" refers to any derivative made by adding to,
deleting, or substituting -- in part or in whole -- any of the
components of the Original Version, by changing formats or by porting
the Font Software to a new environment.

"Author" refers to any designer, engineer, programmer, technical writer
or other person who contributed to the Font Software.

PERMISSION & CONDITIONS

Permission is hereby granted, free of charge, to any person obtaining a
copy of the Font Software, to use, study, copy, merge, embed, modify,
redistribute, and sell modified and unmodified copies of the Font
Software, subject to the following conditions:

1) Neither the Font Software nor any of its individual components, in
Original or Modified Versions, may be sold by itself.

2) Original or Modified Versions of the Font Software may be bundled,
redistributed and/or sold with any software, provided that each copy
contains the above copyright notice and this license. These can be
included either as stand-alone text files, human-readable headers or
in the appropriate machine-readable metadata fields within text or
binary files as long as those fields can be easily viewed by the user.

3) No Modified Version of the Font Software may use the Reserved Font
Name(s) unless explicit written permission is granted by the
corresponding Copyright Holder. This restriction only applies to the
primary font name as presented to the users.

4) The name(s) of the Copyright Holder(s) or the Author(s) of the Font
Software shall not be used to promote, endorse or advertise any
Modified Version, except to acknowledge the contribution(s) of the
Copyright Holder(s) and the Author(s) or with their explicit written
permission.

5) The Font Software, modified or unmodified, in part or in whole, must
be distributed entirely under this license, and must not be distributed
under any other license. The requirement for fonts to remain under this
license does not apply to any document created using the Font Software.

TERMINATION

This license becomes null and void if any of the above conditions are
not met.

DISCLAIMER

THE FONT SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND,
EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO ANY WARRANTIES OF
MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT
OF COPYRIGHT, PATENT, TRADEMARK, OR OTHER RIGHT. IN NO EVENT SHALL THE
COPYRIGHT HOLDER BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY,
INCLUDING ANY GENERAL, SPECIAL, INDIRECT, INCIDENTAL, OR CONSEQUENTIAL
DAMAGES, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING
FROM, OUT OF THE USE OR INABILITY TO USE THE FONT SOFTWARE OR FROM
OTHER DEALINGS IN THE FONT SOFTWARE.
)notice";
  // Copies a pointer and a length, not the text. The length was worked out at compile time up to
  // the first null character, so a null inside the literal would cut the notice short. The line
  // break before the closing delimiter belongs to the view, so text appended to it starts on a new
  // line.
  return kNotice;
}

}  // namespace vusk::desktop
