// Lists the declarations of every .go file under a folder (skipping testdata folders)
// as Go's own parser sees them: one JSON line per file with its path and either its
// definitions or the parser's error. The Go declaration parser is checked against it.
package main

import (
	"encoding/json"
	"go/ast"
	"go/parser"
	"go/token"
	"io/fs"
	"os"
	"path/filepath"
	"strings"
)

type def struct {
	Name  string `json:"name"`
	Type  string `json:"type"`
	Start int    `json:"line_start"`
	End   int    `json:"line_end"`
}

type file struct {
	Path  string `json:"path"`
	Defs  []def  `json:"defs"`
	Error string `json:"error,omitempty"`
}

func declarations(src []byte) ([]def, error) {
	fset := token.NewFileSet()
	f, err := parser.ParseFile(fset, "", src, parser.ParseComments)
	if err != nil {
		return nil, err
	}
	defs := []def{}
	ast.Inspect(f, func(n ast.Node) bool {
		switch x := n.(type) {
		case *ast.GenDecl:
			if x.Tok != token.TYPE {
				break
			}
			for _, s := range x.Specs {
				ts := s.(*ast.TypeSpec)
				kind := "type"
				switch ts.Type.(type) {
				case *ast.StructType:
					kind = "struct"
				case *ast.InterfaceType:
					kind = "interface"
				}
				defs = append(defs, def{ts.Name.Name, kind, fset.Position(ts.Name.Pos()).Line, fset.Position(ts.Type.End()).Line})
			}
		case *ast.FuncDecl:
			kind := "function"
			if x.Recv != nil {
				kind = "method"
			}
			defs = append(defs, def{x.Name.Name, kind, fset.Position(x.Pos()).Line, fset.Position(x.End()).Line})
		}
		return true
	})
	return defs, nil
}

func main() {
	root, err := filepath.EvalSymlinks(os.Args[1])
	if err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
	enc := json.NewEncoder(os.Stdout)
	err = filepath.WalkDir(root, func(path string, d fs.DirEntry, err error) error {
		if err != nil {
			return err
		}
		if d.IsDir() {
			if d.Name() == "testdata" {
				return filepath.SkipDir
			}
			return nil
		}
		if !strings.HasSuffix(path, ".go") || !d.Type().IsRegular() {
			return nil
		}
		src, err := os.ReadFile(path)
		if err != nil {
			return err
		}
		out := file{Path: path, Defs: []def{}}
		if defs, err := declarations(src); err != nil {
			out.Error = err.Error()
		} else {
			out.Defs = defs
		}
		return enc.Encode(out)
	})
	if err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
}
