#!/usr/bin/env python3
"""The function-length check on small sources: what counts as one function, where it starts and ends."""
import os
import sys
import tempfile
import subprocess
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import long_functions as lf  # noqa: E402


def body(lines):
    return "\n".join(f"  x{i}();" for i in range(lines))


class Lengths(unittest.TestCase):
    CASES = [
        # (source, [(line, name, length)])
        ("int f() {\n  return 1;\n}\n", [(1, "f", 3)]),
        ("namespace a::b {\nvoid g(int x) { h(x); }\n}  // namespace a::b\n", [(2, "g", 1)]),
        # A lambda and a local struct count with the function they are in.
        ("void f() {\n  auto l = [] {\n    return 2;\n  };\n  struct S { int m() { return 1; } };\n}\n",
         [(1, "f", 6)]),
        # Braces inside literals, comments and directives are not braces.
        ('const char* s() {\n  return R"JS(({ a: "}" }))JS";\n}\n// }\n/* { */\n#define X {\nint t() { return \'}\'; }\n',
         [(1, "s", 3), (7, "t", 1)]),
        ('std::string k() {\n  return R"(\n{\n{\n)";\n}\n', [(1, "k", 6)]),
        # A digit separator is no character literal.
        ("int n() { return 1'000'000; }\nint m() {\n  return '{';\n}\n", [(1, "n", 1), (2, "m", 3)]),
        # Members of a class, a constructor with braced member initialisers, an operator.
        ("class C {\n public:\n  C(int a) : a_{a}, b_(a) {\n    go();\n  }\n  C& operator=(const C&) {\n    return *this;\n  }\n"
         "  int a_, b_;\n};\n", [(3, "C", 3), (6, "operator", 3)]),
        ("Foo::Foo() : x_(1) {}\nFoo::~Foo() {\n}\n", [(1, "Foo::Foo", 1), (2, "Foo::~Foo", 2)]),
        # Initialisers, tables and enums are not functions.
        ("static const int t[] = {\n1, 2,\n};\nenum class E { a, b };\nauto v = std::vector<int>{1, 2};\n"
         "auto z = [](int q) {\n  return q;\n};\n", []),
        ("template <typename T = int>\nT id(T v) noexcept {\n  return v;\n}\n", [(2, "id", 3)]),
        ("auto f(int a) -> decltype(a) {\n  return a;\n}\n", [(1, "f", 3)]),
        ('extern "C" {\nint c_entry(void) {\n  return 0;\n}\n}\n', [(2, "c_entry", 3)]),
        ("G_DEFINE_TYPE(A, a, B)\nstatic void a_init(A* self) {\n  self->x = 0;\n}\n", [(2, "a_init", 3)]),
        # The line reported is the name's, when the signature runs over several lines.
        ("Result<void>\nAppImpl::go(int a,\n            int b) {\n  return ok();\n}\n", [(2, "AppImpl::go", 3)]),
    ]

    def test_cases(self):
        for src, want in self.CASES:
            with self.subTest(src=src):
                self.assertEqual([tuple(f) for f in lf.functions(src)], want)


class Tree(unittest.TestCase):
    def test_lists_only_production_functions_over_the_limit(self):
        with tempfile.TemporaryDirectory() as root:
            def put(rel, text):
                p = os.path.join(root, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "w") as fh:
                    fh.write(text)
            put("src/a.cpp", "void short_one() {\n" + body(10) + "\n}\n\nvoid long_one() {\n" + body(149) + "\n}\n")
            put("platform/b/c.hpp", "struct S {\n  void edge() {\n" + body(148) + "\n  }\n};\n")
            put("native-media/tests/t.cpp", "void in_tests() {\n" + body(300) + "\n}\n")
            put("native-media/bench/b.cpp", "void in_bench() {\n" + body(300) + "\n}\n")
            put("tests/x.cpp", "void outside() {\n" + body(300) + "\n}\n")
            run = subprocess.run([sys.executable, os.path.join(TOOLS, "long_functions.py"), root],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertEqual(run.stdout.splitlines(), ["src/a.cpp:14 long_one 151"])
            put("src/a.cpp", "void short_one() {\n}\n")
            run = subprocess.run([sys.executable, os.path.join(TOOLS, "long_functions.py"), root],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual((run.returncode, run.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
