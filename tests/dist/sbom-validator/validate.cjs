// Validate a CycloneDX JSON document against the format's own schema (the
// strict one, which also refuses fields it does not define), with the
// CycloneDX library's JsonStrictValidator (ajv underneath).
//   node validate.cjs INSTALL_DIR FILE
// INSTALL_DIR holds node_modules with the packages of package.json beside
// this file (tests/dist/bom_check.py installs them). The schema takes a
// licence expression as any string: each identifier in one (but AND, OR,
// WITH) must be one of the SPDX identifiers the library knows, as a single
// licence id must by the schema. Exit status: 0 valid,
// 1 invalid (the schema's complaints on stdout, one a line), 2 bad input,
// 77 the library or ajv cannot be loaded here.
'use strict'
const fs = require('node:fs')
const path = require('node:path')
const { createRequire } = require('node:module')

if (process.argv.length !== 4) {
  console.log('usage: node validate.cjs INSTALL_DIR FILE')
  process.exit(2)
}
const [dir, file] = process.argv.slice(2)

let CDX
try {
  CDX = createRequire(path.resolve(dir, 'package.json'))('@cyclonedx/cyclonedx-library')
} catch (e) {
  console.log(`skip: the CycloneDX library cannot be loaded from ${dir} (${e.code || e.message})`)
  process.exit(77)
}

let text, doc
try {
  text = fs.readFileSync(file, 'utf8')
  doc = JSON.parse(text)
} catch (e) {
  console.log(`${file}: not a JSON file (${e.message})`)
  process.exit(2)
}
const version = Object.values(CDX.Spec.Version).find((v) => v === doc.specVersion)
if (version === undefined) {
  console.log(`${file}: CycloneDX ${JSON.stringify(doc.specVersion)} is no version the library knows`)
  process.exit(1)
}

// The licence expressions anywhere in the document: [where, expression].
function expressions (node, where) {
  if (Array.isArray(node)) {
    return node.flatMap((v, i) => expressions(v, `${where}/${i}`))
  }
  if (node === null || typeof node !== 'object') {
    return []
  }
  return Object.entries(node).flatMap(([k, v]) =>
    k === 'expression' && typeof v === 'string' ? [[`${where}/${k}`, v]] : expressions(v, `${where}/${k}`))
}

new CDX.Validation.JsonStrictValidator(version).validate(text).then((errors) => {
  let bad = 0
  for (const e of errors || []) {
    const params = { ...e.params }
    if (Array.isArray(params.allowedValues)) {
      params.allowedValues = `${params.allowedValues.length} values`
    }
    console.log(`${file}: ${e.instancePath || '/'}: ${e.message} ${JSON.stringify(params)}`)
    bad++
  }
  for (const [where, expression] of expressions(doc, '')) {
    for (const id of expression.split(/[\s()]+/).filter((w) => w && !['AND', 'OR', 'WITH'].includes(w))) {
      if (!CDX.SPDX.isSupportedSpdxId(id)) {
        console.log(`${file}: ${where}: ${id} is no SPDX licence or exception identifier`)
        bad++
      }
    }
  }
  if (bad === 0) {
    console.log(`${file}: valid CycloneDX ${version}`)
  }
  process.exit(bad === 0 ? 0 : 1)
}, (e) => {
  if (e instanceof CDX.Validation.MissingOptionalDependencyError) {
    console.log(`skip: the CycloneDX library finds no JSON validator (${e.message})`)
    process.exit(77)
  }
  console.log(`${file}: cannot validate (${e.message})`)
  process.exit(2)
})
