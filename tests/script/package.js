// package.js of the script-test executable: the product's build list with the test runner in
// place of scripts/autorun.js (a later member of the same name replaces an earlier one).
include("packages/product.js");
Packager.files["tests/script/autorun.js"] = {dst: "scripts/autorun.js", module: "app"};
Packager.files["tests/script/lib/*.js"] = {dst: "tests/script/lib/", module: "app"};
