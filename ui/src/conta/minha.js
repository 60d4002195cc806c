// The "Minha conta" tab of the account panel: the profile (display name and photo that a
// controlled computer shows in its access-request notice), the account (e-mail, sign out, sign
// out everywhere), the password change and the two-factor status.
//
// Contract with the account panel (painel.js): `new MyAccountTab(backend, conta, {sair(),
// sairDeTodas()})`: `el`, `definirConta(conta)` (a new AccountStatus of the same e-mail),
// `confirmarSairTodas()`, `abrirDoisFatores()`, `destruir()`. `sair` and `sairDeTodas` return the
// backend's promise; the panel shows the toast for `sair`, this tab the one for signing out
// everywhere. Tests find the sign-out button by the class "conta-minha-sair" and the two-factor
// button by "conta-minha-2fa-ativar".
import { h, novoId, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { botaoOcupado, caixaAlerta, campoSenha, campoSenhaComForca, erroCampo } from '../kit/formularios.js';
import { ModalDialog } from '../kit/modal.js';
import { Toast } from '../kit/toast.js';
import { nomeSeguro, t } from '../textos.js';
import { Avatar, fotoValida, normalizarErro, textoErro } from './comum.js';
import { semInvisiveis } from './agenda_lista.js';
import { CropDialog } from './recorte.js';
import { TotpEnrolmentDialog } from './totp.js';

export const FONTE_MAX = 5242880;
export const TIPOS_FOTO = ['image/jpeg', 'image/png', 'image/webp'];
export const NOME_MAX = 60;
const NOME_DIGITADO_MAX = 70;

function cartao(nomeIcone, titulo, descricao, ...corpo) {
  const id = novoId('cartao');
  return h('section', { class: 'cartao conta-cartao', 'aria-labelledby': id },
    h('div', { class: 'cartao-cabecalho conta-cartao-cabecalho' },
      h('span', { class: 'chip-icone' }, icone(nomeIcone, { tamanho: 18 })),
      h('div', {}, h('h3', { class: 'cartao-titulo', id }, titulo), descricao ? h('p', { class: 'cartao-descricao' }, descricao) : null)),
    h('div', { class: 'cartao-corpo conta-cartao-corpo' }, ...corpo));
}

// The display name as typed: {ok} or {erro}.
export function verificarNomeExibicao(texto) {
  const v = semInvisiveis(texto).trim();
  if (!v) return { erro: t('conta.perfil.nomeVazio') };
  if ([...v].length > NOME_MAX) return { erro: t('conta.perfil.nomeLongo') };
  if (/\p{Cc}/u.test(v)) return { erro: t('conta.perfil.nomeInvalido') };
  return { ok: v };
}

// The profile card: avatar and photo actions, the name form.
class ProfileCard {
  constructor(backend, conta) {
    this.backend = backend;
    this.conta = conta;
    this.recorte = null;
    this.aviso = h('div', { class: 'conta-avisos perfil-aviso-nome' });
    this.avatar = h('span', { class: 'perfil-avatar' });
    this.avisosFoto = h('div', { class: 'conta-avisos', 'aria-live': 'polite' });
    this.escolher = h('button', { type: 'button', class: 'btn btn-secondary btn-sm perfil-escolher', onclick: () => this.arquivo.click() });
    this.remover = h('button', { type: 'button', class: 'btn btn-ghost btn-sm perfil-remover', onclick: () => this.removerFoto() },
      icone('lixeira'), t('conta.perfil.remover'));
    this.semFoto = h('p', { class: 'conta-nota perfil-sem-foto' }, t('conta.perfil.semFoto'));
    this.arquivo = h('input', { type: 'file', accept: TIPOS_FOTO.join(','), hidden: true, tabindex: '-1',
      onchange: () => {
        const f = this.arquivo.files?.[0];
        this.arquivo.value = '';
        if (f) this.abrirArquivo(f);
      } });
    const idNome = novoId('perfil-nome');
    const idAjuda = novoId('ajuda');
    this.campoNome = h('input', {
      id: idNome, class: 'entrada', type: 'text', autocomplete: 'name', maxlength: String(NOME_DIGITADO_MAX), spellcheck: 'false',
      'aria-describedby': idAjuda, oninput: () => erroCampo(this.campoNome, this.ajudaNome, null, t('conta.perfil.nomeAjuda')),
    });
    this.ajudaNome = h('p', { class: 'campo-ajuda', id: idAjuda });
    erroCampo(this.campoNome, this.ajudaNome, null, t('conta.perfil.nomeAjuda'));
    this.salvarNome = h('button', { type: 'submit', class: 'btn btn-secondary' }, t('conta.perfil.salvarNome'));
    this.nomeMostrado = '';
    const idGrupo = novoId('perfil-foto');
    this.el = cartao('usuario', t('conta.perfil.titulo'), t('conta.perfil.descricao'),
      this.aviso,
      h('div', { class: 'perfil-foto', role: 'group', 'aria-labelledby': idGrupo },
        this.avatar,
        h('div', { class: 'perfil-foto-textos' },
          h('p', { class: 'campo-label', id: idGrupo }, t('conta.perfil.foto')),
          h('div', { class: 'perfil-foto-acoes' }, this.escolher, this.remover, this.semFoto),
          h('p', { class: 'conta-nota' }, t('conta.perfil.fotoAjuda')),
          this.avisosFoto),
        this.arquivo),
      h('form', { class: 'perfil-nome', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.salvar(); } },
        h('div', { class: 'campo' },
          h('label', { class: 'campo-label', for: idNome }, t('conta.perfil.nome')),
          h('div', { class: 'perfil-nome-linha' }, this.campoNome, this.salvarNome),
          this.ajudaNome)),
      h('p', { class: 'conta-nota' }, icone('vincular', { tamanho: 14 }), t('conta.perfil.vinculoNota')));
    this.definirConta(conta);
  }

  definirConta(conta) {
    const anterior = this.nomeMostrado;
    this.conta = conta ?? {};
    const nome = nomeSeguro(this.conta.nome);
    if (this.campoNome.value === anterior) this.campoNome.value = nome;
    this.nomeMostrado = nome;
    const temFoto = fotoValida(this.conta.foto);
    const quem = nome || String(this.conta.email ?? '');
    substituir(this.avatar, Avatar(quem, this.conta.foto, 'lg', temFoto ? t('conta.perfil.fotoAlt', { nome: quem }) : null));
    substituir(this.escolher, icone('imagem'), t(temFoto ? 'conta.perfil.trocar' : 'conta.perfil.escolher'));
    this.remover.hidden = !temFoto;
    this.semFoto.hidden = temFoto;
    substituir(this.aviso, nome ? null : caixaAlerta('info', 'info', t('conta.perfil.semNomeTitulo'), t('conta.perfil.semNomeTexto')));
  }

  async salvar() {
    substituir(this.avisosFoto);
    const v = verificarNomeExibicao(this.campoNome.value);
    if (v.erro) {
      erroCampo(this.campoNome, this.ajudaNome, v.erro);
      this.campoNome.focus();
      return;
    }
    const restaurar = botaoOcupado(this.salvarNome, t('conta.perfil.salvando'));
    try {
      const conta = await this.backend.definirNome(v.ok);
      restaurar();
      this.campoNome.value = nomeSeguro(conta?.nome) || v.ok;
      this.nomeMostrado = this.campoNome.value;
      if (conta) this.definirConta(conta);
      Toast('success', t('conta.perfil.nomeSalvo'));
    } catch (e) {
      restaurar();
      const erro = normalizarErro(e);
      erroCampo(this.campoNome, this.ajudaNome, erro.codigo === 'invalid_request' ? t('conta.perfil.nomeInvalido') : textoErro(erro));
      this.campoNome.focus();
    }
  }

  async removerFoto() {
    substituir(this.avisosFoto);
    const restaurar = botaoOcupado(this.remover, t('conta.perfil.removendo'));
    try {
      const conta = await this.backend.removerFoto();
      restaurar();
      if (conta) this.definirConta(conta);
      Toast('info', t('conta.perfil.removida'));
      this.escolher.focus();
    } catch (e) {
      restaurar();
      substituir(this.avisosFoto, caixaAlerta('danger', 'alerta', null, textoErro(e)));
    }
  }

  async abrirArquivo(arquivo) {
    substituir(this.avisosFoto);
    const falha = (chave) => substituir(this.avisosFoto, caixaAlerta('danger', 'alerta', null, t(chave)));
    if (!TIPOS_FOTO.includes(arquivo.type)) return falha('conta.perfil.formato');
    if (arquivo.size > FONTE_MAX) return falha('conta.perfil.grande');
    let imagem;
    try {
      imagem = await createImageBitmap(arquivo);
    } catch {
      return falha('conta.perfil.ilegivel');
    }
    return this.abrirRecorte(imagem);
  }

  abrirRecorte(imagem) {
    this.recorte = new CropDialog(imagem, this.escolher, async (base64) => {
      const conta = await this.backend.enviarFoto(base64);
      if (conta) this.definirConta(conta);
      Toast('success', t('conta.perfil.salva'));
    });
    this.recorte.abrir();
    return this.recorte;
  }
}

export class MyAccountTab {
  constructor(backend, conta, acoes = {}) {
    this.backend = backend;
    this.acoes = acoes;
    this.conta = conta ?? {};
    this.perfil = new ProfileCard(backend, this.conta);

    this.email = h('p', { class: 'minha-email' });
    this.botaoSair = h('button', { type: 'button', class: 'btn btn-secondary conta-minha-sair', onclick: () => this.sair() },
      icone('sair'), t('conta.minha.sair'));
    this.botaoSairTodas = h('button', { type: 'button', class: 'btn btn-secondary conta-minha-sair-todas', onclick: () => this.confirmarSairTodas() },
      t('conta.minha.sairTodas'));
    const cartaoConta = cartao('email', t('conta.minha.contaTitulo'), t('conta.minha.contaDescricao'),
      h('div', { class: 'minha-linha' }, h('p', { class: 'campo-label' }, t('conta.minha.email')), this.email),
      h('div', { class: 'minha-linha' }, h('p', { class: 'conta-nota' }, t('conta.minha.sairTexto')), this.botaoSair),
      h('div', { class: 'minha-linha' }, h('p', { class: 'conta-nota' }, t('conta.minha.sairTodasTexto')), this.botaoSairTodas));

    this.senha = this.formularioSenha();
    const cartaoSenha = cartao('chave', t('conta.senha.titulo'), t('conta.senha.descricao'), this.senha.form);

    this.doisFatores = h('div', { class: 'minha-2fa' });
    const cartao2fa = cartao('escudo', t('conta.minha.2faTitulo'), t('conta.minha.2faDescricao'), this.doisFatores);

    this.el = h('section', { class: 'conta-aba-conteudo conta-aba-minha' }, this.perfil.el, cartaoConta, cartaoSenha, cartao2fa);
    this.definirConta(this.conta);
  }

  definirConta(conta) {
    this.conta = conta ?? {};
    this.perfil.definirConta(this.conta);
    this.email.textContent = String(this.conta.email ?? '');
    this.email.title = this.email.textContent;
    this.desenharDoisFatores();
  }

  desenharDoisFatores() {
    const ativa = !!this.conta.doisFatores;
    const etiqueta = ativa
      ? h('span', { class: 'tag tag-lg tag-green minha-2fa-tag' }, icone('circuloOk', { tamanho: 14 }), t('conta.minha.2faAtiva'))
      : h('span', { class: 'tag tag-lg tag-amber minha-2fa-tag' }, icone('alerta', { tamanho: 14 }), t('conta.minha.2faInativa'));
    if (ativa) {
      substituir(this.doisFatores, etiqueta, h('p', {}, t('conta.minha.2faAtivaTexto')));
      this.botao2fa = null;
      return;
    }
    this.avisos2fa = h('div', { class: 'conta-avisos' });
    this.botao2fa = h('button', { type: 'button', class: 'btn btn-primary conta-minha-2fa-ativar', onclick: () => this.abrirDoisFatores() },
      icone('escudo'), t('conta.minha.2faAtivar'));
    substituir(this.doisFatores, etiqueta, h('p', {}, t('conta.minha.2faInativaTexto')), this.avisos2fa, h('div', {}, this.botao2fa));
  }

  abrirDoisFatores() {
    if (!this.botao2fa) return null;
    substituir(this.avisos2fa);
    const dialogo = new TotpEnrolmentDialog(this.backend, this.botao2fa);
    dialogo.abrir();
    return dialogo;
  }

  async sair() {
    const restaurar = botaoOcupado(this.botaoSair, t('conta.minha.sair'));
    try {
      await this.acoes.sair?.();
    } catch {
      // the panel tells what happened
    } finally {
      if (this.botaoSair.isConnected) restaurar();
    }
  }

  formularioSenha() {
    const atual = campoSenha(t('conta.senha.atual'), 'current-password');
    const nova = campoSenhaComForca(t('conta.senha.nova'));
    const repetir = campoSenha(t('conta.senha.repetir'), 'new-password');
    const avisos = h('div', { class: 'conta-avisos', 'aria-live': 'polite' });
    const botao = h('button', { type: 'submit', class: 'btn btn-primary' }, icone('chave'), t('conta.senha.botao'));
    let tentou = false;
    const checarRepetir = () => {
      const igual = repetir.entrada.value === nova.entrada.value;
      erroCampo(repetir.entrada, repetir.ajuda, igual ? null : t('conta.login.senhaDiferente'));
      return igual;
    };
    atual.entrada.addEventListener('input', () => erroCampo(atual.entrada, atual.ajuda, null));
    nova.entrada.addEventListener('input', () => {
      nova.atualizar(tentou);
      if (tentou && repetir.entrada.value !== '') checarRepetir();
    });
    repetir.entrada.addEventListener('input', () => {
      if (tentou) checarRepetir();
    });
    const enviar = async () => {
      tentou = true;
      substituir(avisos);
      const okAtual = atual.entrada.value !== '';
      if (!okAtual) erroCampo(atual.entrada, atual.ajuda, t('conta.senha.atualVazia'));
      const okNova = nova.atualizar(true);
      const okRepetir = checarRepetir();
      const primeiro = [[okAtual, atual], [okNova, nova], [okRepetir, repetir]].find(([ok]) => !ok);
      if (primeiro) {
        primeiro[1].entrada.focus();
        return;
      }
      const restaurar = botaoOcupado(botao, t('conta.senha.trocando'));
      try {
        await this.backend.trocarSenha(atual.entrada.value, nova.entrada.value);
        restaurar();
        for (const c of [atual, nova, repetir]) c.entrada.value = '';
        tentou = false;
        nova.atualizar(false);
        erroCampo(repetir.entrada, repetir.ajuda, null);
        Toast('success', t('conta.senha.ok'), t('conta.senha.okTexto'));
      } catch (e) {
        restaurar();
        const erro = normalizarErro(e);
        if (erro.codigo === 'senha_incorreta' || erro.codigo === 'invalid_credentials') {
          erroCampo(atual.entrada, atual.ajuda, t('conta.senha.atualErrada'));
          atual.entrada.select();
          atual.entrada.focus();
        } else if (erro.codigo === 'invalid_request') {
          erroCampo(nova.entrada, nova.ajuda, t('conta.erro.invalid_request'));
          nova.entrada.focus();
        } else {
          substituir(avisos, caixaAlerta('danger', 'alerta', null, textoErro(erro)));
        }
      }
    };
    const form = h('form', { class: 'conta-senha-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); enviar(); } },
      atual.campo, nova.campo, repetir.campo, avisos, h('div', {}, botao));
    return { form, atual, nova, repetir, botao, enviar };
  }

  confirmarSairTodas() {
    const modal = new ModalDialog({
      titulo: t('conta.minha.sairTodasTitulo'), eyebrow: t('conta.minha.sairTodasEyebrow'), icone: 'sair', classe: 'modal-sair-todas',
      papel: 'alertdialog', fecharRotulo: t('conta.contato.cancelar'), aoEsc: () => fechar(),
    });
    this.dialogoSairTodas = modal;
    let ocupado = false;
    const fechar = () => {
      if (ocupado) return;
      modal.fechar();
      if (this.botaoSairTodas.isConnected) this.botaoSairTodas.focus();
    };
    const avisos = h('div', { class: 'conta-avisos' });
    const cancelar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: fechar }, t('conta.contato.cancelar'));
    const confirmar = h('button', { type: 'button', class: 'btn btn-destructive', onclick: async () => {
      substituir(avisos);
      ocupado = true;
      const restaurar = botaoOcupado(confirmar, t('conta.minha.saindo'));
      cancelar.disabled = true;
      try {
        await this.acoes.sairDeTodas?.();
        ocupado = false;
        modal.fechar();
        Toast('success', t('conta.minha.sairTodasOk'));
      } catch (e) {
        ocupado = false;
        // Closed when the page was signed out meanwhile: the panel told what happened.
        if (!modal.aberto) return;
        restaurar();
        cancelar.disabled = false;
        substituir(avisos, caixaAlerta('danger', 'alerta', null, textoErro(e)));
      }
    } }, icone('sair'), t('conta.minha.sairTodas'));
    modal.corpo.append(h('p', {}, t('conta.minha.sairTodasConfirmar')), avisos);
    modal.rodape.append(cancelar, confirmar);
    modal.abrir(cancelar);
    return modal;
  }

  destruir() {
    this.perfil.recorte?.fechar();
    this.dialogoSairTodas?.fechar();
  }
}
