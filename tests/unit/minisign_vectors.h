// Vectors made by the stock minisign 0.11: a key pair (-G -W), then one message signed
// prehashed (-S -t ...) and legacy (-S -l -t ...). The message is a manifest that expires at
// 2030-01-01T00:00:00Z.
#pragma once

#include <string>

inline const std::string Minisign_Public_File =
    "untrusted comment: minisign public key 89D0B3F1AF62F09F\n"
    "RWSf8GKv8bPQiZGbg/ro0hg0rirkhGGii97nyv0fKcF6Ulkffy6oj+p7\n";
inline const std::string Minisign_Message =
    "norvane-manifest 1\nversion 7\nexpires 2030-01-01T00:00:00Z\n"
    "list 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 kavrel32.lst\n";
inline const std::string Minisign_Prehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUSf8GKv8bPQiTWxqZDOnAVnTDqjgq/kc5bYd4rRoEsSY/+NKuT/Qkp2F1SuQP1+HMoyavPNCnuSDrlzZmHu4CPixCzQ"
    "EQ7fiw4=\n"
    "trusted comment: timestamp:1800000000\tfile:kavrel32.man\thashed\n"
    "lH4pBsDe0fcD/NxiCu2QsWdICrIpAzgB0nz62aLNbR3Fiwe2/rlDTglr5v2/l5/NVdfOQTd93wFZGY6of3G+Dg==\n";
inline const std::string Minisign_Legacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWSf8GKv8bPQiVSVCrexlYBRy/QnRgukUt0VnXqszIOolF9zx2qAy7epquCA8qH2FeulXTxUyXqKk32qB0Wdt/K8dnbW"
    "DGxjpwQ=\n"
    "trusted comment: legacy vector\n"
    "za4ldPx8UCbXi98glSEd9onCzDnZTL7hrWICORLxI56xF6vHda30gne7MEHuQfHf4Sjm/7onhPG87QkUoEaUDg==\n";
