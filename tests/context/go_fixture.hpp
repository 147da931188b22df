// One Go file exercised by both definition parsers: a type group, an alias, an
// interface, a method with a nested type, a bodiless function, an aliased and a
// raw-string import, and a line directive.
#pragma once

inline constexpr const char* kGoFixture = R"go(package demo

import (
	str "strings"
	`fmt`
)

type (
	A int
	B struct {
		X int
	}
)

type Alias = map[string]int

type Shape interface {
	Area() float64
}

func (b *B) Method() int {
	type inner struct{}
	return 1
}

func Bodiless(x int) int

//line gen.go:100
func Shifted() {
}
)go";
