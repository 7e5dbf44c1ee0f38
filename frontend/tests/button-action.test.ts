import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import ButtonAction from '../src/components/ButtonAction.vue'
import { GearIcon } from '../src/components/icons'

describe('action button', () => {
  it.each([
    [{}, true],
    [{ disabled: true }, false],
    [{ loading: true }, false],
  ])('with %o a press emits click: %s', async (props, emits) => {
    const button = mount(ButtonAction, { props: { text: 'Go', ...props } })
    await button.trigger('click')
    expect(Boolean(button.emitted('click'))).toBe(emits)
    expect(button.attributes('disabled') === undefined).toBe(emits)
  })

  it('puts the spinner first while loading', () => {
    const button = mount(ButtonAction, { props: { text: 'Go', loading: true, icon: GearIcon } })
    const first = button.element.firstElementChild
    expect(first?.getAttribute('data-testid')).toBe('button-spinner')
    expect(button.classes()).toContain('cursor-not-allowed')
  })

  it.each([
    ['primary', 'bg-accent'],
    ['danger', 'bg-red-600'],
    ['ternary', 'border-gray-300'],
  ] as const)('%s buttons carry their style', (priority, style) => {
    expect(mount(ButtonAction, { props: { text: 'Go', priority } }).classes()).toContain(style)
  })

  it('hides the text below the breakpoint and adds the icon margin only from it on', () => {
    const button = mount(ButtonAction, { props: { text: 'Settings', icon: GearIcon, hideTextBelowBreakpoint: 'md' } })
    expect(button.get('span').classes()).toEqual(['hidden', 'md:inline'])
    expect(button.get('svg').classes()).toContain('md:mr-2')
    expect(button.get('svg').classes()).not.toContain('mr-2')
  })

  it('shows only the icon without a text', () => {
    const button = mount(ButtonAction, { props: { icon: GearIcon } })
    expect(button.find('span').exists()).toBe(false)
    expect(button.find('svg').exists()).toBe(true)
  })
})
